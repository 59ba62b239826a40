#include "core/routing/LocalHelperService.h"

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv {

namespace {

constexpr double commandTimeout = 120; // the administrator prompt waits for a person
constexpr double showTimeout = 5;
constexpr std::int64_t outputLimit = 2'000'000;

ProcessRunner::Request requestFor(const SystemdHelperUnits::Command &command, double timeout)
{
    ProcessRunner::Request request;
    request.executable = command.program;
    request.arguments = command.arguments;
    request.timeout = timeout;
    request.outputLimit = outputLimit;
    return request;
}

} // namespace

HelperServiceError::HelperServiceError(int status, QString message)
    : m_status(status)
    , m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{}

LocalHelperService::LocalHelperService(SystemdHelperUnits units, SystemdHelperUnits::Definition definition,
                                       QString helperProgram)
    : m_units(std::move(units))
    , m_definition(definition)
    , m_helperProgram(std::move(helperProgram))
{}

bool LocalHelperService::isHelperBundled() const
{
    return KIVPaths::isExecutableFile(m_helperProgram);
}

QCoro::Task<QString> LocalHelperService::show(CancellationToken cancel) const
{
    const ProcessResult result =
        co_await ProcessRunner::run(requestFor(m_units.showCommand(m_definition), showTimeout), cancel);
    co_return result.exitCode == 0 ? result.stdout : QString();
}

QCoro::Task<HelperServiceStatus> LocalHelperService::status(CancellationToken cancel) const
{
    if (!m_units.isSystemdRunning()) {
        co_return HelperServiceStatus::notRegistered;
    }
    const HelperServiceStatus status = SystemdHelperUnits::statusFromShow(co_await show(cancel));
    if (status == HelperServiceStatus::notRegistered && !isHelperBundled()) {
        co_return HelperServiceStatus::notFound;
    }
    co_return status;
}

QCoro::Task<bool> LocalHelperService::isStale(CancellationToken cancel) const
{
    if (!m_units.isSystemdRunning()) {
        co_return false;
    }
    co_return SystemdHelperUnits::isStaleRegistration(co_await show(cancel));
}

QCoro::Task<> LocalHelperService::runSetup(SystemdHelperUnits::Change change, CancellationToken cancel) const
{
    const SystemdHelperUnits::Command command = m_units.setupCommand(change, m_definition);
    const ProcessResult result = co_await ProcessRunner::run(requestFor(command, commandTimeout), cancel);
    if (result.exitCode == 0) {
        co_return;
    }
    const bool elevated = !m_units.location().elevation.isEmpty();
    QString message = result.stderr.trimmed();
    // pkexec's own refusals: the prompt was dismissed (126) or the user may not act as root (127).
    if (elevated && (result.exitCode == 126 || result.exitCode == 127)) {
        message = QStringLiteral("An administrator did not approve the change to KIV’s local-domain helper.");
    } else if (message.isEmpty()) {
        message = QStringLiteral("The helper set-up exited with status %1.").arg(result.exitCode);
    }
    throw HelperServiceError(result.exitCode, message.right(6'000));
}

QCoro::Task<> LocalHelperService::registerUnits(CancellationToken cancel) const
{
    // Checked here too, so that nobody is asked for a password for a registration that the
    // set-up program would refuse.
    if (const std::optional<QString> refusal = m_units.programRefusal()) {
        throw KIVError(*refusal);
    }
    co_await runSetup(SystemdHelperUnits::Change::install, cancel);
}

QCoro::Task<> LocalHelperService::unregisterUnits(CancellationToken cancel) const
{
    co_await runSetup(SystemdHelperUnits::Change::uninstall, cancel);
}

QCoro::Task<> LocalHelperService::approveUnits(CancellationToken cancel) const
{
    co_await runSetup(SystemdHelperUnits::Change::approve, cancel);
}

} // namespace kiv
