#include "app/views/databases/ExternalDatabaseCopyView.h"

#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/DetailRow.h"
#include "app/support/DisclosureButton.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/LayoutRows.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/foundation/ByteSize.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

const QString copySourceSeparator = QStringLiteral(" · ");

} // namespace

using namespace DatabaseViewParts;

ExternalDatabaseCopyView::ExternalDatabaseCopyView(DatabaseSheetContext context, Inputs inputs,
                                                   QWidget *parent)
    : QDialog(parent)
    , m_context(std::move(context))
    , m_inputs(std::move(inputs))
    , m_copier(m_context.makeCopier())
{
    // The defaults: the server's own name without the other tool's prefix, its port, everything.
    m_suggestedPort = static_cast<int>(m_inputs.originalConnection.port);
    m_port = m_suggestedPort;
    for (const QString &name : m_inputs.probe.databases) {
        m_selected.insert(name);
    }

    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("databaseCopySheet"),
                          .title = QStringLiteral("Manage in KIV"),
                          .width = Spacing::databaseCopySheetWidth,
                          .inset = Spacing::databaseCopySheetInset,
                          .spacing = Spacing::databaseCopySheetSpacing,
                          .subtitle = QStringLiteral("Bring your databases and their data into a service "
                                                     "managed by KIV.")})
            .column;
    setFixedHeight(Spacing::databaseCopySheetHeight);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_steps = new QStackedWidget;
    m_choice = makeChoice();
    m_reviewStep = makeReview();
    m_steps->addWidget(m_choice);
    m_steps->addWidget(m_reviewStep);
    m_scroll->setWidget(m_steps);
    layout->addWidget(m_scroll, 1);
    m_progress = new BusyLine(this);
    m_progress->setObjectName(QStringLiteral("copyProgress"));
    layout->addWidget(m_progress);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("copyError"));
    layout->addWidget(m_error);
    layout->addWidget(divider(this));

    auto *footer = new QHBoxLayout;
    m_back = button(QStringLiteral("copyBack"), QStringLiteral("Back"), this);
    m_cancelButton = button(QStringLiteral("copyCancel"), QStringLiteral("Cancel"), this);
    m_primary = button(QStringLiteral("copyPrimary"), QStringLiteral("Review Databases"), this);
    m_primary->setDefault(true);
    footer->addWidget(m_back);
    footer->addStretch(1);
    footer->addWidget(m_cancelButton);
    footer->addWidget(m_primary);
    layout->addLayout(footer);

    connect(m_back, &QPushButton::clicked, this, [this] {
        m_review.reset();
        follow();
    });
    connect(m_cancelButton, &QPushButton::clicked, this, &ExternalDatabaseCopyView::reject);
    connect(m_primary, &QPushButton::clicked, this, &ExternalDatabaseCopyView::primary);
    connect(m_context.services, &ServiceManager::changed, this, &ExternalDatabaseCopyView::follow);
    connect(m_context.services, &ServiceManager::installationProgressed, this,
            &ExternalDatabaseCopyView::follow);
    connect(m_copier.get(), &ExternalDatabaseCopyManager::stateChanged, this,
            &ExternalDatabaseCopyView::follow);
    follow();
}

ExternalDatabaseCopyView::~ExternalDatabaseCopyView()
{
    m_cancel.cancel();
}

QWidget *ExternalDatabaseCopyView::makeChoice()
{
    auto *step = new QWidget;
    auto *column = new QVBoxLayout(step);
    column->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                               Spacing::focusRingInset);
    column->setSpacing(Spacing::sectionStep);
    if (m_inputs.sourceWasRecovered) {
        auto *row = new QHBoxLayout;
        row->addWidget(smallSymbol(QStringLiteral("externaldrive.badge.checkmark"), step));
        QLabel *isolated =
            secondaryText(QStringLiteral("Reading an isolated copy of the stopped server"), step);
        isolated->setObjectName(QStringLiteral("isolatedCopy"));
        row->addWidget(isolated, 1);
        column->addLayout(row);
    }
    column->addWidget(headlineText(QStringLiteral("Choose Databases"), step));
    auto *countRow = new QHBoxLayout;
    m_count = secondaryText(QString(), step, true);
    m_count->setObjectName(QStringLiteral("selectedDatabaseCount"));
    m_selectAll = button(QStringLiteral("selectAllDatabases"), QString(), step);
    countRow->addWidget(m_count);
    countRow->addStretch(1);
    countRow->addWidget(m_selectAll);
    column->addLayout(countRow);
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        // Only the counts are compared, as the button's title does.
        if (m_selected.size() == static_cast<std::size_t>(m_inputs.probe.databases.size())) {
            m_selected.clear();
        } else {
            m_selected = std::set<QString>(m_inputs.probe.databases.begin(), m_inputs.probe.databases.end());
        }
        follow();
    });
    for (const QString &name : m_inputs.probe.databases) {
        auto *box = new QCheckBox(name, step);
        box->setObjectName(QStringLiteral("database-") + name);
        column->addWidget(box);
        m_boxes.push_back(box);
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) {
            if (on) {
                m_selected.insert(name);
            } else {
                m_selected.erase(name);
            }
            follow();
        });
    }
    column->addWidget(divider(step));
    auto *form = new QFormLayout;
    QString name = m_inputs.originalConnection.name;
    name.remove(QStringLiteral("Ruru "));
    if (m_copier) {
        // A second server of the same name would make two services no command could tell apart.
        name = m_copier->availableDestinationName(name, m_inputs.reservedNames);
    }
    m_name = new QLineEdit(name, step);
    m_name->setObjectName(QStringLiteral("newServiceName"));
    m_name->setAccessibleName(QStringLiteral("New service name"));
    form->addRow(QStringLiteral("New service name"), m_name);
    QLabel *address = wrappedText(QStringLiteral("127.0.0.1:") + QString::number(m_port), step);
    address->setObjectName(QStringLiteral("kivAddress"));
    form->addRow(QStringLiteral("KIV address"), address);
    column->addLayout(form);
    column->addWidget(
        secondaryText(QStringLiteral("KIV keeps the original port. Apps using a Unix socket can be "
                                     "connected to the new service after import."),
                      step, true));
    column->addWidget(secondaryText(
        QStringLiteral("KIV selects a compatible version of ") + title(m_inputs.connection.kind) +
            QStringLiteral(", downloads it if needed, and copies only the selected "
                           "databases. KIV then manages the new service’s startup and "
                           "shutdown. Your original installation stays in place."),
        step, true));
    column->addStretch(1);
    return step;
}

QWidget *ExternalDatabaseCopyView::makeReview()
{
    auto *step = new QWidget;
    auto *column = new QVBoxLayout(step);
    column->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                               Spacing::focusRingInset);
    column->setSpacing(Spacing::sectionStep);
    auto *card = new KIVCard(QStringLiteral("Ready to Adopt"), step);
    m_from = selectableText(card, QStringLiteral("copyFrom"));
    m_destination = selectableText(card, QStringLiteral("copyDestination"));
    m_version = selectableText(card, QStringLiteral("copyVersion"));
    m_databases = selectableText(card, QStringLiteral("copyDatabases"));
    m_size = selectableText(card, QStringLiteral("copySize"));
    card->addWidget(new DetailRow(QStringLiteral("From"), m_from, card));
    card->addWidget(new DetailRow(QStringLiteral("KIV destination"), m_destination, card));
    card->addWidget(new DetailRow(QStringLiteral("Version"), m_version, card));
    card->addWidget(new DetailRow(QStringLiteral("Databases"), m_databases, card));
    card->addWidget(new DetailRow(QStringLiteral("Estimated data"), m_size, card));
    column->addWidget(card);
    column->addWidget(
        wrappedText(QStringLiteral("KIV will copy the selected databases and verify their tables and row "
                                   "counts. Existing database users and passwords stay available to your "
                                   "apps. KIV manages the new service with automatic startup and keeps a "
                                   "private export for recovery."),
                    step));
    m_disclosure = new DisclosureButton(QStringLiteral("Permissions and Compatibility"), step);
    m_disclosure->setObjectName(QStringLiteral("permissionsDisclosure"));
    column->addWidget(m_disclosure);
    m_details = new QWidget(step);
    m_detailsLayout = new QVBoxLayout(m_details);
    m_detailsLayout->setContentsMargins(Spacing::nestedIndent, 0, 0, 0);
    m_detailsLayout->setSpacing(Spacing::tightStep);
    m_details->setVisible(false);
    column->addWidget(m_details);
    connect(m_disclosure, &QToolButton::toggled, m_details, &QWidget::setVisible);
    column->addWidget(
        secondaryText(QStringLiteral("Add this server to the import. You will start all selected "
                                     "imports together after reviewing the remaining servers."),
                      step, true));
    column->addStretch(1);
    return step;
}

void ExternalDatabaseCopyView::follow()
{
    if (!m_primary) {
        return;
    }
    const auto all = static_cast<std::size_t>(m_inputs.probe.databases.size());
    m_count->setText(QString::number(m_selected.size()) + QStringLiteral(" selected"));
    m_selectAll->setText(m_selected.size() == all ? QStringLiteral("Deselect All")
                                                  : QStringLiteral("Select All"));
    for (QCheckBox *box : m_boxes) {
        const QSignalBlocker blocker(box);
        box->setChecked(m_selected.count(box->text()) > 0);
    }
    m_steps->setCurrentWidget(m_review ? m_reviewStep : m_choice);
    m_scroll->setEnabled(!m_busy);

    // A runtime download says what it does first; then the review's own step.
    const ServiceManager &services = *m_context.services;
    QString status = services.operation();
    if (status.isEmpty() && m_copier) {
        status = m_copier->operation();
    }
    if (status.isEmpty()) {
        status = QStringLiteral("Preparing…");
    }
    std::optional<int> percent;
    if (const auto &download = services.installationProgress();
        download && download->totalBytes && *download->totalBytes >= 1) {
        const double fraction = std::min(1.0, static_cast<double>(download->receivedBytes) /
                                                  static_cast<double>(*download->totalBytes));
        percent = static_cast<int>(fraction * 100);
    }
    m_progress->setText(m_busy ? status : QString());
    m_progress->setProgress(percent);

    m_back->setVisible(m_review.has_value());
    m_back->setEnabled(!m_busy);
    m_cancelButton->setText(m_busy ? QStringLiteral("Cancel Adoption") : QStringLiteral("Cancel"));
    m_primary->setText(m_review ? QStringLiteral("Add to Import") : QStringLiteral("Review Databases"));
    m_primary->setEnabled(!m_busy && !m_selected.empty());
}

void ExternalDatabaseCopyView::showReview()
{
    if (!m_review) {
        return;
    }
    const ExternalDatabaseConnection &original = m_inputs.originalConnection;
    m_from->setText(original.owner + copySourceSeparator + original.endpoint());
    m_destination->setText(m_review->destinationName + QStringLiteral(" · 127.0.0.1:") +
                           QString::number(m_review->destinationPort));
    m_version->setText(title(m_inputs.connection.kind) + QLatin1Char(' ') + m_review->destinationVersion);
    m_databases->setText(m_review->databases.join(QStringLiteral(", ")));
    m_size->setText(fileSizeText(m_review->estimatedBytes));
    removeRows(m_detailsLayout);
    QLabel *policy = wrappedText(m_review->accountPolicy, m_details);
    policy->setObjectName(QStringLiteral("accountPolicy"));
    m_detailsLayout->addSpacing(Spacing::snugStep);
    m_detailsLayout->addWidget(policy);
    for (const QString &warning : m_review->warnings) {
        m_detailsLayout->addSpacing(Spacing::tightStep);
        m_detailsLayout->addWidget(secondaryText(warning, m_details, true));
    }
}

void ExternalDatabaseCopyView::primary()
{
    if (m_busy || m_selected.empty()) {
        return;
    }
    if (!m_review) {
        m_context.runner->launch(this, prepare());
        return;
    }
    const ExternalDatabaseCopyReview review = *m_review;
    if (m_inputs.onPrepared) {
        m_inputs.onPrepared(review);
    }
    accept();
}

QCoro::Task<> ExternalDatabaseCopyView::prepare()
{
    if (!m_copier) {
        co_return;
    }
    m_error->setMessage(std::nullopt);
    m_busy = true;
    m_cancel = CancellationToken();
    follow();
    QPointer<ExternalDatabaseCopyView> self(this);
    ExternalDatabaseCopyManager *copier = m_copier.get();
    const CancellationToken cancel = m_cancel;
    // Plain code-point order, whatever order the names were ticked in.
    QStringList names(m_selected.begin(), m_selected.end());
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });
    const std::set<int> reserved = m_inputs.reservedPorts;
    std::optional<ExternalDatabaseCopyReview> review;
    std::optional<QString> failure;
    try {
        ExternalDatabaseCopyReview made =
            co_await copier->review(m_inputs.connection, m_inputs.password, names, m_name->text(), m_port,
                                    reserved, true, true, cancel);
        if (reserved.count(made.destinationPort) > 0) {
            throw KIVError(QStringLiteral(
                "Another import already uses this KIV port. Choose a different destination port."));
        }
        if (m_inputs.reservedNames.count(made.destinationName) > 0) {
            throw KIVError(QStringLiteral(
                "Another import already takes this name. Choose another name for the new service."));
        }
        review = std::move(made);
    } catch (const CancellationError &) {
        failure = QStringLiteral("Review cancelled. Your server is unchanged.");
    } catch (...) {
        failure = cancel.isCancelled() ? QStringLiteral("Review cancelled. Your server is unchanged.")
                                       : errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    if (review) {
        m_review = std::move(review);
        showReview();
    }
    m_error->setMessage(failure);
    m_busy = false;
    follow();
}

void ExternalDatabaseCopyView::reject()
{
    if (m_busy) {
        m_cancel.cancel(); // the sheet stays open; the review reports its cancellation
        return;
    }
    QDialog::reject();
}

void ExternalDatabaseCopyView::hideEvent(QHideEvent *event)
{
    if (m_busy) {
        m_cancel.cancel();
    }
    QDialog::hideEvent(event);
}

} // namespace kiv
