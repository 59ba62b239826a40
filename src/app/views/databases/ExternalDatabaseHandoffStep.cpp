#include "app/views/databases/ExternalDatabaseHandoffStep.h"

#include <algorithm>

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>

#include "app/model/OperationRunner.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/databases/ExternalDatabaseHandoffRow.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/copy/ExternalDatabaseHandoffCheck.h"

namespace kiv {

ExternalDatabaseHandoffStep::ExternalDatabaseHandoffStep(const DatabaseSheetContext &context,
                                                         ExternalDatabaseWizardOperation &operation,
                                                         QWidget *parent)
    : QWidget(parent)
    , m_runner(context.runner)
    , m_services(context.services)
    , m_root(context.root)
    , m_operation(operation)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::stackSpacing);
    m_instruction = wrappedText(QString(), this);
    m_instruction->setObjectName(QStringLiteral("handoffInstruction"));
    column->addWidget(m_instruction);
    auto *rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(Spacing::focusRingInset, 0, Spacing::focusRingInset, 0);
    m_rows->setSpacing(0);
    m_rows->addStretch(1);
    m_rowItems = std::make_unique<KeyedRows<ExternalDatabaseHandoffRow>>(m_rows);
    auto *area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(rows);
    column->addWidget(area, 1);
    m_hint = secondaryText(QString(), this, true);
    column->addWidget(m_hint);
}

ExternalDatabaseHandoffStep::~ExternalDatabaseHandoffStep() = default;

void ExternalDatabaseHandoffStep::check(std::vector<ExternalDatabaseConnection> servers, bool verifyStopped)
{
    if (m_operation.isRunning()) {
        return;
    }
    m_errors.clear();
    m_checked.clear();
    const ExternalDatabaseWizardOperation::Handle operation = m_operation.begin();
    auto check = std::make_shared<ExternalDatabaseHandoffCheck>(
        ExternalDatabaseHandoffCheck::Context{
            .services = m_services,
            .places = ExternalDatabaseDiscovery::Places::standard(m_root.path()),
        },
        std::move(servers), verifyStopped, operation.cancel);
    connect(check.get(), &Run::progressChanged, this, [this, shown = check.get()] { follow(*shown); });
    m_check = check;
    m_runner->launch(this, run(std::move(check), operation));
}

std::shared_ptr<Run> ExternalDatabaseHandoffStep::lastCheck() const
{
    return m_check;
}

QCoro::Task<> ExternalDatabaseHandoffStep::run(std::shared_ptr<ExternalDatabaseHandoffCheck> check,
                                               ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseHandoffStep> self(this);
    co_await check->run();
    if (!self) {
        co_return;
    }
    m_operation.end(operation);
    m_checkingServer.reset();
    if (check->outcome()->cancelled) {
        Q_EMIT changed();
        co_return;
    }
    if (check->outcome()->failure) {
        // A check that could not look at the servers proved nothing: nothing is handed off, and
        // the runner reports the failure as it reports any launched step's.
        Q_EMIT changed();
        check->throwIfEndedEarly();
    }
    const bool incompatible = std::any_of(check->outcomes().begin(), check->outcomes().end(),
                                          [](const auto &entry) { return entry.second.incompatible; });
    if (incompatible) {
        m_compatible = false;
    }
    if (m_errors.empty()) {
        m_compatible = true;
        if (check->verifiesStopped()) {
            std::optional<ExternalDatabaseConnection> first;
            if (check->refreshed() && !check->refreshed()->empty()) {
                first = check->refreshed()->front();
            }
            Q_EMIT handedOff(std::move(first));
            co_return;
        }
    }
    Q_EMIT changed();
}

void ExternalDatabaseHandoffStep::follow(const ExternalDatabaseHandoffCheck &check)
{
    if (check.refreshed()) {
        Q_EMIT serversRefreshed(*check.refreshed());
    }
    m_checkingServer = check.checkingServer();
    for (const auto &[id, outcome] : check.outcomes()) {
        if (outcome.refusal) {
            m_errors[id] = *outcome.refusal;
        }
        if (outcome.stopped) {
            m_checked.insert(id);
        }
    }
    Q_EMIT changed();
}

void ExternalDatabaseHandoffStep::render(const std::vector<ExternalDatabaseConnection> &servers)
{
    m_instruction->setText(
        m_compatible
            ? QStringLiteral(
                  "Pause the applications and jobs using these databases. In Ruru, stop the selected "
                  "database services, then quit Ruru. If a server belongs to another app, stop it there "
                  "too.")
            : QStringLiteral(
                  "KIV checks each data folder and matching database engine. Your existing servers can "
                  "stay running during this check."));
    m_hint->setText(
        m_compatible
            ? QStringLiteral(
                  "Choose Done, Continue when everything is stopped. KIV refreshes detection and checks "
                  "every server before proceeding. Leave the original servers stopped after the switch.")
            : QStringLiteral("Resolve any installation issues shown above, then choose Check Again."));
    std::vector<QUuid> ids;
    for (const ExternalDatabaseConnection &server : servers) {
        ids.push_back(server.id);
    }
    QWidget *rows = m_rows->parentWidget();
    const std::vector<ExternalDatabaseHandoffRow *> shown =
        m_rowItems->follow(ids, [rows](const QUuid &) { return new ExternalDatabaseHandoffRow(rows); });
    for (std::size_t index = 0; index < servers.size(); ++index) {
        const ExternalDatabaseConnection &server = servers[index];
        const auto error = m_errors.find(server.id);
        const bool failed = error != m_errors.end();
        using State = ExternalDatabaseHandoffRow::State;
        const State state = m_checkingServer == server.id ? State::checking
                            : m_checked.count(server.id)  ? State::stopped
                            : failed                      ? State::failed
                                                          : State::waiting;
        shown[index]->follow(server, state, failed ? std::optional<QString>(error->second) : std::nullopt);
    }
}

} // namespace kiv
