#include "app/views/updates/UpdatesPage.h"

#include <algorithm>

#include <QBoxLayout>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include "app/model/AppSelection.h"
#include "app/model/OperationRunner.h"
#include "app/support/Divider.h"
#include "app/support/ErrorLine.h"
#include "app/support/FittedListView.h"
#include "app/support/MiniProgress.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/updates/UpdateItemListModel.h"
#include "app/views/updates/UpdateRestarts.h"
#include "app/views/updates/UpdateRowDelegate.h"
#include "app/views/updates/UpdateTimes.h"
#include "app/views/updates/UpdatesAutomaticPreference.h"
#include "app/views/updates/UpdatesReviewSheet.h"
#include "app/views/updates/UpdatesTableHeader.h"
#include "core/control/ManagedUpdateBatch.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

namespace {

QFrame *divider(QWidget *parent)
{
    auto *line = new Divider(parent);
    return line;
}

} // namespace

UpdatesPage::UpdatesPage(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("updatesCenter"));
    setAccessibleName(QStringLiteral("Updates"));
    const ScrollingPage *page = ScrollingPage::fill(this, {.spacing = Spacing::sectionStep});
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();
    layout->addLayout(makeHeader(content));
    layout->addWidget(makeTable(content));
    m_busyFrames = new QTimer(this);
    m_busyFrames->setInterval(UpdateRowDelegate::busyFrame);
    connect(m_busyFrames, &QTimer::timeout, this, &UpdatesPage::repaintBusyRows);
    layout->addLayout(makeCheckStatus(content));
    layout->addWidget(divider(content));
    layout->addWidget(
        new UpdatesAutomaticPreference(m_context.updates, m_context.runner, m_context.selection, content));
    layout->addWidget(divider(content));
    addAppUpdate(content, layout);
    layout->addStretch(1);

    UpdateCoordinator &updates = *m_context.updates;
    connect(&updates, &UpdateCoordinator::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&updates.batch(), &ManagedUpdateBatch::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&updates.app(), &NativeAppUpdater::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_context.runtimes, &RuntimeManager::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_context.services, &ServiceManager::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_context.runtimeDownloads, &RuntimeInstallQueue::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_context.selection, &AppSelection::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_context.runner, &OperationRunner::shutDownBegan, this, &UpdatesPage::scheduleRefresh);
    refresh();
}

/// The title, the filter, the check and Update All.
QHBoxLayout *UpdatesPage::makeHeader(QWidget *content)
{
    auto *header = new QHBoxLayout;
    header->setSpacing(Spacing::rowStep);
    auto *title = plainLabel(QStringLiteral("Installed components"), content);
    title->setFont(TextStyles::headline(font()));
    header->addWidget(title);
    m_filter = new QLineEdit(content);
    m_filter->setObjectName(QStringLiteral("updatesFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter components"));
    m_filter->setAccessibleName(QStringLiteral("Filter components"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setMaximumWidth(Spacing::filterFieldWidth);
    connect(m_filter, &QLineEdit::textChanged, this, &UpdatesPage::scheduleRefresh);
    header->addWidget(m_filter);
    header->addStretch(1);
    m_check = new QPushButton(Symbols::icon(QStringLiteral("arrow.clockwise")),
                              QStringLiteral("Check for Updates"), content);
    m_check->setObjectName(QStringLiteral("updatesCheck"));
    m_check->setAccessibleName(m_check->text());
    connect(m_check, &QPushButton::clicked, this,
            [this] { m_context.runner->launch(this, m_context.updates->checkNow()); });
    header->addWidget(m_check);
    m_updateAll = new QPushButton(QStringLiteral("Update All"), content);
    m_updateAll->setObjectName(QStringLiteral("updatesApplyAll"));
    m_updateAll->setAccessibleName(m_updateAll->text());
    m_updateAll->setToolTip(
        QStringLiteral("Review updates for included components. KIV app updates are separate."));
    connect(m_updateAll, &QPushButton::clicked, this, &UpdatesPage::reviewAll);
    header->addWidget(m_updateAll);
    return header;
}

QWidget *UpdatesPage::makeTable(QWidget *content)
{
    m_table = new QWidget(content);
    m_table->setObjectName(QStringLiteral("updatesTable"));
    auto *table = new QVBoxLayout(m_table);
    table->setContentsMargins(0, 0, 0, 0);
    table->setSpacing(0);
    table->addWidget(new UpdatesTableHeader(m_table));
    table->addWidget(divider(m_table));
    table->addSpacing(Spacing::tightStep);
    m_rows = new UpdateItemListModel(this);
    m_list = new FittedListView(m_table);
    m_list->setObjectName(QStringLiteral("updatesList"));
    m_list->setAccessibleName(QStringLiteral("Installed components"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAlternatingRowColors(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setMouseTracking(true);
    auto *delegate = new UpdateRowDelegate(m_list);
    m_list->setItemDelegate(delegate);
    m_list->setModel(m_rows);
    m_list->installEventFilter(this);
    connect(delegate, &UpdateRowDelegate::updateRequested, this, &UpdatesPage::reviewRow);
    connect(delegate, &UpdateRowDelegate::inclusionRequested, this, &UpdatesPage::setIncluded);
    // After the list's own handlers, so that a label opens on a row the list already knows.
    connect(m_rows, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { fitStatusDetails(first, last); });
    connect(m_rows, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                fitStatusDetails(topLeft.row(), bottomRight.row());
            });
    table->addWidget(m_list);
    m_empty = secondaryLine(QString(), m_table, false);
    m_empty->setObjectName(QStringLiteral("updatesEmpty"));
    m_empty->setContentsMargins(Spacing::tableCellInset, Spacing::tableCellInset, Spacing::tableCellInset,
                                Spacing::tableCellInset);
    table->addWidget(m_empty);
    return m_table;
}

/// How the last check of the components went.
QVBoxLayout *UpdatesPage::makeCheckStatus(QWidget *content)
{
    auto *status = new QVBoxLayout;
    status->setSpacing(Spacing::tightStep);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(Spacing::snugStep);
    m_checking = miniProgress(QStringLiteral("Checking installed components"), content);
    statusRow->addWidget(m_checking);
    m_summary = secondaryLine(QString(), content);
    m_summary->setObjectName(QStringLiteral("updatesSummary"));
    statusRow->addWidget(m_summary);
    statusRow->addStretch(1);
    m_checkedAt = secondaryLine(QString(), content);
    m_checkedAt->setObjectName(QStringLiteral("updatesCheckedAt"));
    statusRow->addWidget(m_checkedAt);
    status->addLayout(statusRow);
    status->addWidget(
        secondaryText(QStringLiteral("Include controls Update All and automatic updates. Individual "
                                     "updates keep your exclusions unchanged."),
                      content, true));
    m_error = new ErrorLine(content);
    m_error->setObjectName(QStringLiteral("updatesError"));
    status->addWidget(m_error);
    return status;
}

/// The app's own update, apart from the components'.
void UpdatesPage::addAppUpdate(QWidget *content, QVBoxLayout *layout)
{
    auto *appRow = new QHBoxLayout;
    appRow->setSpacing(Spacing::rowStep);
    auto *appName = plainLabel(QStringLiteral("KIV"), content);
    appName->setFont(TextStyles::headline(font()));
    appRow->addWidget(appName);
    m_appVersion = secondaryLine(QString(), content, false);
    m_appVersion->setObjectName(QStringLiteral("updatesAppVersion"));
    appRow->addWidget(m_appVersion);
    m_appAvailable = captionText(QString(), content);
    m_appAvailable->setObjectName(QStringLiteral("updatesAppAvailable"));
    appRow->addWidget(m_appAvailable);
    appRow->addStretch(1);
    m_appChecking = miniProgress(QStringLiteral("Checking for KIV updates"), content);
    appRow->addWidget(m_appChecking);
    m_appCheck = new QPushButton(content);
    m_appCheck->setObjectName(QStringLiteral("updatesAppCheck"));
    connect(m_appCheck, &QPushButton::clicked, this, [this] { m_context.updates->app().check(); });
    appRow->addWidget(m_appCheck);
    layout->addLayout(appRow);
    QLabel *appNote =
        secondaryText(QStringLiteral("App updates are separate. You choose when to install and restart "
                                     "KIV; Update All and automatic component updates never restart "
                                     "the app."),
                      content, true);
    layout->addWidget(appNote);
    m_appError = new ErrorLine(content);
    m_appError->setObjectName(QStringLiteral("updatesAppError"));
    layout->addWidget(m_appError);
    m_appResult = secondaryLine(QString(), content);
    m_appResult->setObjectName(QStringLiteral("updatesAppResult"));
    m_appResult->setWordWrap(true);
    layout->addWidget(m_appResult);
}

QString UpdatesPage::summary(int eligible, bool hasError, bool hasLastCheck)
{
    if (eligible > 0) {
        return QString::number(eligible) + QStringLiteral(" included ") +
               (eligible == 1 ? QStringLiteral("update") : QStringLiteral("updates")) +
               QStringLiteral(" available");
    }
    if (hasError) {
        return QStringLiteral("Some updates could not be checked.");
    }
    if (!hasLastCheck) {
        return QStringLiteral("Check for compatible updates to installed components.");
    }
    return QStringLiteral("No included updates available.");
}

void UpdatesPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first look at the page checks once when nothing was checked in this run yet; scheduled
    // checks belong to the coordinator.
    if (!m_didStartCheck && !m_context.updates->lastCheck() && !m_context.updates->isChecking() &&
        !actionsDisabled()) {
        m_didStartCheck = true;
        m_context.runner->launch(this, m_context.updates->checkNow(m_openingCheck));
    }
}

UpdatesPage::~UpdatesPage()
{
    m_openingCheck.cancel();
}

bool UpdatesPage::actionsDisabled() const
{
    return m_context.selection->workspaceConflict().requiresRelaunch || m_context.runner->isShuttingDown();
}

void UpdatesPage::scheduleRefresh()
{
    // Many managers change together during an update; one redraw per turn of the event loop. It
    // also never changes a row while the list still handles the click on it.
    if (m_refreshScheduled) {
        return;
    }
    m_refreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshScheduled = false;
        refresh();
    });
}

void UpdatesPage::refresh()
{
    // The coordinator builds its rows afresh on every call: read them once per redraw.
    const std::vector<UpdateCoordinator::Item> items = m_context.updates->items();
    showItems(items);
    showCheckStatus(UpdateCoordinator::eligibleUpdateCount(items));
    showAppUpdate();
    if (m_sheet) {
        m_sheet->setCanApply(!actionsDisabled());
    }
}

void UpdatesPage::showItems(const std::vector<UpdateCoordinator::Item> &items)
{
    const std::vector<UpdateCoordinator::Item> shown = UpdateItemListModel::filtered(items, m_filter->text());
    m_rows->show(shown, !actionsDisabled());
    m_list->setVisible(!shown.empty());
    m_empty->setVisible(shown.empty());
    m_empty->setText(m_filter->text().isEmpty()
                         ? QStringLiteral("Installed runtimes and services will appear here.")
                         : QStringLiteral("No components match your filter."));
    const bool updating = std::any_of(shown.begin(), shown.end(), [](const UpdateCoordinator::Item &item) {
        return item.status == QStringLiteral("Updating…");
    });
    if (updating != m_busyFrames->isActive()) {
        updating ? m_busyFrames->start() : m_busyFrames->stop();
    }
}

void UpdatesPage::repaintBusyRows()
{
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        const QModelIndex index = m_rows->index(row);
        if (index.data(UpdateItemListModel::indicatorRole).toInt() ==
            static_cast<int>(UpdateItemListModel::Indicator::progress)) {
            m_list->update(index);
        }
    }
}

void UpdatesPage::fitStatusDetails(int first, int last)
{
    for (int row = first; row <= last; ++row) {
        const QModelIndex index = m_rows->index(row);
        const bool shown = UpdateRowDelegate::hasStatusDetail(index);
        if (shown != m_list->isPersistentEditorOpen(index)) {
            shown ? m_list->openPersistentEditor(index) : m_list->closePersistentEditor(index);
        }
    }
}

void UpdatesPage::reviewRow(const QString &id)
{
    const int row = m_rows->rowOf(id);
    if (row >= 0 && m_rows->item(row).canUpdate && !actionsDisabled()) {
        review({m_rows->item(row)}, true);
    }
}

bool UpdatesPage::eventFilter(QObject *watched, QEvent *event)
{
    // Return on a row presses its update button, as Space switches its include box.
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && m_list->currentIndex().isValid()) {
            reviewRow(m_list->currentIndex().data(UpdateItemListModel::idRole).toString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UpdatesPage::setIncluded(const QString &id, bool included)
{
    ManagedUpdatePreferences preferences = m_context.updates->preferences();
    if (included) {
        preferences.excluded.erase(id);
    } else {
        preferences.excluded.insert(id);
    }
    // A failed save keeps the stored preferences and says why under the check status; the redraw
    // shows the stored state again.
    m_context.updates->save(preferences);
    scheduleRefresh();
}

void UpdatesPage::showCheckStatus(int eligible)
{
    const UpdateCoordinator &updates = *m_context.updates;
    UpdateCoordinator &mutableUpdates = *m_context.updates;
    const bool busy = mutableUpdates.batch().isBusy();
    m_check->setEnabled(!actionsDisabled() && !updates.isChecking() && !busy);
    m_updateAll->setEnabled(!actionsDisabled() && eligible > 0);
    m_checking->setVisible(updates.isChecking());
    m_summary->setText(updates.isChecking() ? QStringLiteral("Checking installed components…")
                       : busy
                           ? QStringLiteral("Applying updates…")
                           : summary(eligible, updates.error().has_value(), updates.lastCheck().has_value()));
    m_checkedAt->setText(updates.lastCheck()
                             ? QStringLiteral("Checked ") + UpdateTimes::timeOfDay(*updates.lastCheck())
                             : QString());
    m_error->setMessage(updates.error());
}

void UpdatesPage::showAppUpdate()
{
    NativeAppUpdater &app = m_context.updates->app();
    m_appVersion->setText(app.installedVersion());
    m_appAvailable->setVisible(app.availableVersion().has_value());
    m_appAvailable->setText(app.availableVersion() ? *app.availableVersion() + QStringLiteral(" available")
                                                   : QString());
    m_appChecking->setVisible(app.isChecking());
    m_appCheck->setText(app.availableVersion() ? QStringLiteral("Review App Update…")
                                               : QStringLiteral("Check for App Updates…"));
    m_appCheck->setAccessibleName(m_appCheck->text());
    m_appCheck->setEnabled(app.canCheckForUpdates());
    m_appError->setMessage(app.error());
    m_appResult->setVisible(!app.error() && app.resultMessage());
    m_appResult->setText(app.resultMessage().value_or(QString()));
}

void UpdatesPage::reviewAll()
{
    std::vector<UpdateCoordinator::Item> eligible;
    // The whole list, not the filtered rows: a filter never narrows Update All.
    for (const UpdateCoordinator::Item &item : m_context.updates->items()) {
        if (item.canUpdate && !item.isExcluded) {
            eligible.push_back(item);
        }
    }
    if (!eligible.empty()) {
        review(std::move(eligible), false);
    }
}

void UpdatesPage::review(std::vector<UpdateCoordinator::Item> items, bool isIndividual)
{
    UpdatesReview request{.items = std::move(items), .isIndividual = isIndividual};
    for (const UpdateCoordinator::Item &item : request.items) {
        request.restarts.push_back(
            UpdateRestarts::of(*m_context.runtimes, *m_context.runtimeWorkflow, *m_context.services, item));
    }
    if (m_sheet) {
        m_sheet->close();
        m_sheet->deleteLater();
    }
    const UpdatesReview kept = request;
    m_sheet = new UpdatesReviewSheet(
        std::move(request), !actionsDisabled(), [this, kept] { apply(kept); }, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->open();
}

void UpdatesPage::apply(const UpdatesReview &review)
{
    if (m_sheet) {
        m_sheet->close();
    }
    std::vector<QString> ids;
    if (review.isIndividual && !review.items.empty()) {
        ids.push_back(review.items.front().id);
        m_context.updates->enqueue(ids, false, false);
        return;
    }
    for (const UpdateCoordinator::Item &item : review.items) {
        ids.push_back(item.id);
    }
    m_context.updates->enqueue(ids, true, false);
}

} // namespace kiv
