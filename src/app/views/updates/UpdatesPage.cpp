#include "app/views/updates/UpdatesPage.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>

#include "app/model/AppModel.h"
#include "app/support/ErrorLine.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/updates/UpdateRestarts.h"
#include "app/views/updates/UpdateTimes.h"
#include "app/views/updates/UpdatesAutomaticPreference.h"
#include "app/views/updates/UpdatesReviewSheet.h"
#include "core/control/ManagedUpdateBatch.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

namespace {

enum Column
{
    componentColumn,
    versionColumn,
    statusColumn,
    includeColumn,
};

QLabel *captionLabel(const QString &text, QWidget *parent, bool secondary = true)
{
    auto *label = new QLabel(text, parent);
    label->setFont(TextStyles::caption(parent->font()));
    if (secondary) {
        TextStyles::makeSecondary(label);
    }
    return label;
}

QLabel *symbolLabel(const QString &symbol, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(Symbols::icon(symbol).pixmap(Spacing::smallSymbolSize));
    return label;
}

QProgressBar *miniProgress(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(Spacing::smallSymbolSize * 2, Spacing::smallSymbolSize / 2);
    return bar;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

bool isManagedOutside(const UpdateCoordinator::Item &item)
{
    return item.id.startsWith(QLatin1String("external:")) || item.source != QStringLiteral("KIV");
}

} // namespace

UpdatesPage::UpdatesPage(AppModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("updatesCenter"));
    setAccessibleName(QStringLiteral("Updates"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    scroll->setWidget(content);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(14);

    // Header: title, filter, check and Update All.
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *title = new QLabel(QStringLiteral("Installed components"), content);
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
            [this] { QCoro::connect(m_model->updates().checkNow(), this, [] {}); });
    header->addWidget(m_check);
    m_updateAll = new QPushButton(QStringLiteral("Update All"), content);
    m_updateAll->setObjectName(QStringLiteral("updatesApplyAll"));
    m_updateAll->setAccessibleName(m_updateAll->text());
    m_updateAll->setToolTip(
        QStringLiteral("Review updates for included components. KIV app updates are separate."));
    connect(m_updateAll, &QPushButton::clicked, this, &UpdatesPage::reviewAll);
    header->addWidget(m_updateAll);
    layout->addLayout(header);

    m_table = new QWidget(content);
    m_table->setObjectName(QStringLiteral("updatesTable"));
    m_table->setAccessibleName(QStringLiteral("Installed components"));
    m_grid = new QGridLayout(m_table);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(0);
    layout->addWidget(m_table);

    // Check status.
    auto *status = new QVBoxLayout;
    status->setSpacing(5);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    m_checking = miniProgress(content);
    m_checking->setAccessibleName(QStringLiteral("Checking installed components"));
    statusRow->addWidget(m_checking);
    m_summary = captionLabel(QString(), content);
    m_summary->setObjectName(QStringLiteral("updatesSummary"));
    statusRow->addWidget(m_summary);
    statusRow->addStretch(1);
    m_checkedAt = captionLabel(QString(), content);
    m_checkedAt->setObjectName(QStringLiteral("updatesCheckedAt"));
    statusRow->addWidget(m_checkedAt);
    status->addLayout(statusRow);
    QLabel *includeNote =
        captionLabel(QStringLiteral("Include controls Update All and automatic updates. Individual "
                                    "updates keep your exclusions unchanged."),
                     content);
    includeNote->setWordWrap(true);
    status->addWidget(includeNote);
    m_error = new ErrorLine(content);
    m_error->setObjectName(QStringLiteral("updatesError"));
    status->addWidget(m_error);
    layout->addLayout(status);

    layout->addWidget(divider(content));
    layout->addWidget(new UpdatesAutomaticPreference(m_model, content));
    layout->addWidget(divider(content));

    // The app's own update.
    auto *appRow = new QHBoxLayout;
    appRow->setSpacing(10);
    auto *appName = new QLabel(QStringLiteral("KIV"), content);
    appName->setFont(TextStyles::headline(font()));
    appRow->addWidget(appName);
    m_appVersion = new QLabel(content);
    m_appVersion->setObjectName(QStringLiteral("updatesAppVersion"));
    TextStyles::makeSecondary(m_appVersion);
    appRow->addWidget(m_appVersion);
    m_appAvailable = captionLabel(QString(), content, false);
    m_appAvailable->setObjectName(QStringLiteral("updatesAppAvailable"));
    appRow->addWidget(m_appAvailable);
    appRow->addStretch(1);
    m_appChecking = miniProgress(content);
    m_appChecking->setAccessibleName(QStringLiteral("Checking for KIV updates"));
    appRow->addWidget(m_appChecking);
    m_appCheck = new QPushButton(content);
    m_appCheck->setObjectName(QStringLiteral("updatesAppCheck"));
    connect(m_appCheck, &QPushButton::clicked, this, [this] { m_model->updates().app().check(); });
    appRow->addWidget(m_appCheck);
    layout->addLayout(appRow);
    QLabel *appNote =
        captionLabel(QStringLiteral("App updates are separate. You choose when to install and restart "
                                    "KIV; Update All and automatic component updates never restart "
                                    "the app."),
                     content);
    appNote->setWordWrap(true);
    layout->addWidget(appNote);
    m_appError = new ErrorLine(content);
    m_appError->setObjectName(QStringLiteral("updatesAppError"));
    layout->addWidget(m_appError);
    m_appResult = captionLabel(QString(), content);
    m_appResult->setObjectName(QStringLiteral("updatesAppResult"));
    m_appResult->setWordWrap(true);
    layout->addWidget(m_appResult);
    layout->addStretch(1);

    UpdateCoordinator &updates = m_model->updates();
    connect(&updates, &UpdateCoordinator::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&updates.batch(), &ManagedUpdateBatch::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&updates.app(), &NativeAppUpdater::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&m_model->runtimes(), &RuntimeManager::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&m_model->services(), &ServiceManager::changed, this, &UpdatesPage::scheduleRefresh);
    connect(&m_model->runtimeDownloads(), &RuntimeInstallQueue::changed, this, &UpdatesPage::scheduleRefresh);
    connect(m_model, &AppModel::changed, this, &UpdatesPage::scheduleRefresh);
    refresh();
}

std::vector<UpdateCoordinator::Item> UpdatesPage::filtered(const std::vector<UpdateCoordinator::Item> &items,
                                                           const QString &query)
{
    if (query.isEmpty()) {
        return items;
    }
    std::vector<UpdateCoordinator::Item> shown;
    for (const UpdateCoordinator::Item &item : items) {
        const QString texts[] = {item.title, item.subtitle, item.installedVersion,
                                 item.availableVersion.value_or(QString()), item.source.value_or(QString())};
        for (const QString &text : texts) {
            if (text.contains(query, Qt::CaseInsensitive)) {
                shown.push_back(item);
                break;
            }
        }
    }
    return shown;
}

QString UpdatesPage::detailLine(const UpdateCoordinator::Item &item)
{
    const QString first = item.id.startsWith(QLatin1String("external:"))
                              ? QStringLiteral("Manage in ") + item.title
                              : item.subtitle;
    QStringList parts;
    for (const QString &part : {first, item.source.value_or(QString())}) {
        if (!part.isEmpty()) {
            parts << part;
        }
    }
    return parts.join(QStringLiteral(" · "));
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
    if (!m_didStartCheck && !m_model->updates().lastCheck() && !m_model->updates().isChecking() &&
        !actionsDisabled()) {
        m_didStartCheck = true;
        QCoro::connect(m_model->updates().checkNow(m_openingCheck), this, [] {});
    }
}

UpdatesPage::~UpdatesPage()
{
    m_openingCheck.cancel();
}

bool UpdatesPage::actionsDisabled() const
{
    return m_model->workspaceConflict().requiresRelaunch || m_model->isShuttingDown();
}

void UpdatesPage::scheduleRefresh()
{
    // Many managers change together during an update; one redraw per turn of the event loop. It
    // also never deletes a row's control inside that control's own signal.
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
    showItems();
    showCheckStatus();
    showAppUpdate();
    if (m_sheet) {
        m_sheet->setCanApply(!actionsDisabled());
    }
}

void UpdatesPage::showItems()
{
    while (QLayoutItem *old = m_grid->takeAt(0)) {
        if (QWidget *widget = old->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete old;
    }
    QFont headerFont = font();
    headerFont.setWeight(QFont::Medium);
    const QString headers[] = {QStringLiteral("Component"), QStringLiteral("Version"),
                               QStringLiteral("Status"), QStringLiteral("Include")};
    const int minimumWidths[] = {145, 105, 170, Spacing::includeColumnWidth};
    for (int column = 0; column < 4; ++column) {
        auto *label = new QLabel(headers[column], m_table);
        label->setFont(headerFont);
        label->setContentsMargins(Spacing::tableCellInset, Spacing::tableRowInset, Spacing::tableCellInset,
                                  Spacing::tableRowInset);
        label->setMinimumWidth(minimumWidths[column]);
        if (column == includeColumn) {
            label->setAlignment(Qt::AlignCenter);
            label->setToolTip(QStringLiteral("Included in Update All and automatic updates"));
        }
        m_grid->addWidget(label, 0, column);
    }
    m_grid->addWidget(divider(m_table), 1, 0, 1, 4);
    m_grid->setColumnStretch(componentColumn, 1);
    m_grid->setColumnStretch(statusColumn, 1);
    const std::vector<UpdateCoordinator::Item> shown = filtered(m_model->updates().items(), m_filter->text());
    if (shown.empty()) {
        QLabel *empty = new QLabel(m_filter->text().isEmpty()
                                       ? QStringLiteral("Installed runtimes and services will appear here.")
                                       : QStringLiteral("No components match your filter."),
                                   m_table);
        empty->setObjectName(QStringLiteral("updatesEmpty"));
        TextStyles::makeSecondary(empty);
        empty->setContentsMargins(Spacing::tableCellInset, Spacing::tableCellInset, Spacing::tableCellInset,
                                  Spacing::tableCellInset);
        m_grid->addWidget(empty, 2, 0, 1, 4);
        return;
    }
    for (std::size_t index = 0; index < shown.size(); ++index) {
        addRow(static_cast<int>(index), shown[index]);
    }
}

void UpdatesPage::addRow(int row, const UpdateCoordinator::Item &item)
{
    const int gridRow = row + 2;
    if (row % 2 == 1) {
        auto *band = new QWidget(m_table);
        band->setAutoFillBackground(true);
        band->setBackgroundRole(QPalette::AlternateBase);
        m_grid->addWidget(band, gridRow, 0, 1, 4);
    }
    const QMargins inset(Spacing::tableCellInset, Spacing::tableRowInset, Spacing::tableCellInset,
                         Spacing::tableRowInset);

    auto *component = new QWidget(m_table);
    component->setObjectName(QStringLiteral("updateRow-") + item.id);
    auto *componentColumnLayout = new QVBoxLayout(component);
    componentColumnLayout->setContentsMargins(inset);
    componentColumnLayout->setSpacing(2);
    auto *name = new QLabel(item.title, component);
    name->setObjectName(QStringLiteral("updateTitle"));
    QFont nameFont = font();
    nameFont.setWeight(QFont::Medium);
    name->setFont(nameFont);
    name->setToolTip(item.title);
    componentColumnLayout->addWidget(name);
    const QString detail = detailLine(item);
    if (!detail.isEmpty()) {
        QLabel *detailLabel = captionLabel(detail, component);
        detailLabel->setToolTip(detail);
        componentColumnLayout->addWidget(detailLabel);
    }
    m_grid->addWidget(component, gridRow, componentColumn, Qt::AlignTop);

    auto *version = new QWidget(m_table);
    auto *versionLayout = new QVBoxLayout(version);
    versionLayout->setContentsMargins(inset);
    versionLayout->setSpacing(3);
    versionLayout->addWidget(new QLabel(item.installedVersion, version));
    if (item.availableVersion) {
        const bool newBuild = *item.availableVersion == item.installedVersion;
        auto *available = new QWidget(version);
        auto *availableRow = new QHBoxLayout(available);
        availableRow->setContentsMargins(0, 0, 0, 0);
        availableRow->setSpacing(4);
        availableRow->addWidget(symbolLabel(QStringLiteral("arrow.right"), available));
        auto *text = new QLabel(newBuild ? QStringLiteral("New build") : *item.availableVersion, available);
        text->setObjectName(QStringLiteral("updateAvailable"));
        text->setForegroundRole(QPalette::Highlight);
        availableRow->addWidget(text);
        availableRow->addStretch(1);
        available->setAccessibleName(newBuild ? QStringLiteral("New package build available")
                                              : QStringLiteral("Version ") + *item.availableVersion +
                                                    QStringLiteral(" available"));
        versionLayout->addWidget(available);
    }
    m_grid->addWidget(version, gridRow, versionColumn, Qt::AlignTop);
    m_grid->addWidget(statusCell(item), gridRow, statusColumn, Qt::AlignTop);
    m_grid->addWidget(inclusionCell(item), gridRow, includeColumn, Qt::AlignTop | Qt::AlignHCenter);
}

QWidget *UpdatesPage::statusCell(const UpdateCoordinator::Item &item)
{
    auto *cell = new QWidget(m_table);
    auto *column = new QVBoxLayout(cell);
    column->setContentsMargins(Spacing::tableCellInset, Spacing::tableRowInset, Spacing::tableCellInset,
                               Spacing::tableRowInset);
    column->setSpacing(4);
    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    if (item.status == QStringLiteral("Updating…")) {
        QProgressBar *busy = miniProgress(cell);
        busy->setAccessibleName(QStringLiteral("Updating ") + item.title);
        row->addWidget(busy, 0, Qt::AlignTop);
    } else if (item.status == QStringLiteral("Queued")) {
        row->addWidget(symbolLabel(QStringLiteral("clock"), cell), 0, Qt::AlignTop);
    } else if (item.failure) {
        row->addWidget(symbolLabel(QStringLiteral("exclamationmark.circle"), cell), 0, Qt::AlignTop);
    }
    auto *status = new QLabel(item.status, cell);
    status->setObjectName(QStringLiteral("updateStatus"));
    status->setWordWrap(true);
    if (item.failure) {
        TextStyles::makeWarning(status);
    } else {
        TextStyles::makeSecondary(status);
    }
    row->addWidget(status, 1);
    row->addSpacing(4);
    if (item.canUpdate) {
        auto *button =
            new QPushButton(item.failure ? QStringLiteral("Retry…") : QStringLiteral("Update…"), cell);
        button->setObjectName(QStringLiteral("updateItem-") + item.id);
        button->setAccessibleName(
            (item.failure ? QStringLiteral("Retry update for") : QStringLiteral("Update")) +
            QLatin1Char(' ') + item.title);
        button->setEnabled(!actionsDisabled());
        connect(button, &QPushButton::clicked, this, [this, item] { review({item}, true); });
        row->addWidget(button, 0, Qt::AlignTop);
    }
    column->addLayout(row);
    const std::optional<QString> detail = item.failure    ? item.failure
                                          : item.progress ? item.progress
                                                          : item.pendingReason;
    if (detail && !detail->isEmpty() && *detail != item.status) {
        QLabel *line = captionLabel(*detail, cell, !item.failure);
        line->setObjectName(QStringLiteral("updateDetail"));
        line->setWordWrap(true);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (item.failure) {
            TextStyles::makeWarning(line);
        }
        column->addWidget(line);
    }
    return cell;
}

QWidget *UpdatesPage::inclusionCell(const UpdateCoordinator::Item &item)
{
    if (isManagedOutside(item)) {
        QLabel *lock = symbolLabel(QStringLiteral("lock"), m_table);
        lock->setObjectName(QStringLiteral("includeLocked-") + item.id);
        lock->setAccessibleName(QStringLiteral("Managed outside KIV"));
        lock->setToolTip(QStringLiteral("Managed outside KIV"));
        lock->setFixedWidth(Spacing::includeColumnWidth);
        lock->setAlignment(Qt::AlignCenter);
        lock->setContentsMargins(0, Spacing::tableRowInset, 0, Spacing::tableRowInset);
        return lock;
    }
    auto *box = new QCheckBox(m_table);
    box->setObjectName(QStringLiteral("includeUpdate-") + item.id);
    box->setAccessibleName(QStringLiteral("Include ") + item.title +
                           QStringLiteral(" in Update All and automatic updates"));
    box->setToolTip(item.isExcluded
                        ? QStringLiteral("Excluded from Update All and automatic updates. You can still "
                                         "update it individually.")
                        : QStringLiteral("Included in Update All and automatic updates"));
    box->setChecked(!item.isExcluded);
    box->setEnabled(!actionsDisabled());
    box->setContentsMargins(0, Spacing::tableRowInset, 0, Spacing::tableRowInset);
    const QString id = item.id;
    connect(box, &QCheckBox::toggled, this, [this, id](bool included) { setIncluded(id, included); });
    return box;
}

void UpdatesPage::setIncluded(const QString &id, bool included)
{
    ManagedUpdatePreferences preferences = m_model->updates().preferences();
    if (included) {
        preferences.excluded.erase(id);
    } else {
        preferences.excluded.insert(id);
    }
    // A failed save keeps the stored preferences and says why under the check status; the redraw
    // shows the stored state again.
    m_model->updates().save(preferences);
    scheduleRefresh();
}

void UpdatesPage::showCheckStatus()
{
    const UpdateCoordinator &updates = m_model->updates();
    UpdateCoordinator &mutableUpdates = m_model->updates();
    const bool busy = mutableUpdates.batch().isBusy();
    m_check->setEnabled(!actionsDisabled() && !updates.isChecking() && !busy);
    m_updateAll->setEnabled(!actionsDisabled() && updates.eligibleUpdateCount() > 0);
    m_checking->setVisible(updates.isChecking());
    m_summary->setText(updates.isChecking() ? QStringLiteral("Checking installed components…")
                       : busy               ? QStringLiteral("Applying updates…")
                              : summary(updates.eligibleUpdateCount(), updates.error().has_value(),
                                        updates.lastCheck().has_value()));
    m_checkedAt->setText(updates.lastCheck()
                             ? QStringLiteral("Checked ") + UpdateTimes::timeOfDay(*updates.lastCheck())
                             : QString());
    m_error->setMessage(updates.error());
}

void UpdatesPage::showAppUpdate()
{
    NativeAppUpdater &app = m_model->updates().app();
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
    for (const UpdateCoordinator::Item &item : m_model->updates().items()) {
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
        request.restarts.push_back(UpdateRestarts::of(*m_model, item));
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
        m_model->updates().enqueue(ids, false, false);
        return;
    }
    for (const UpdateCoordinator::Item &item : review.items) {
        ids.push_back(item.id);
    }
    m_model->updates().enqueue(ids, true, false);
}

} // namespace kiv
