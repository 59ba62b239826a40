#include "core/routing/LocalHelperService.h"

#include <QTemporaryDir>

#include "core/foundation/FileCommit.h"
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

QCoro::Task<> LocalHelperService::runAll(QList<SystemdHelperUnits::Command> commands,
                                         CancellationToken cancel) const
{
    for (const SystemdHelperUnits::Command &command : commands) {
        const ProcessResult result = co_await ProcessRunner::run(requestFor(command, commandTimeout), cancel);
        if (result.exitCode != 0) {
            QString message = result.stderr.trimmed();
            if (message.isEmpty()) {
                message = QStringLiteral("The command exited with status %1.").arg(result.exitCode);
            }
            throw HelperServiceError(result.exitCode, message.right(6'000));
        }
    }
}

QCoro::Task<> LocalHelperService::registerUnits(CancellationToken cancel) const
{
    if (const std::optional<QString> refusal = m_units.programRefusal()) {
        throw KIVError(*refusal);
    }
    const QTemporaryDir staging; // private (0700): the files are only read by the copying step
    if (!staging.isValid()) {
        throw HelperServiceError(1, staging.errorString());
    }
    for (const SystemdHelperUnits::UnitFile &file : m_units.unitFiles(m_definition)) {
        FileCommit::writeAtomically(staging.filePath(file.name), file.contents.toUtf8(), 0644);
    }
    co_await runAll(m_units.registerCommands(m_definition, staging.path()), cancel);
}

QCoro::Task<> LocalHelperService::unregisterUnits(CancellationToken cancel) const
{
    co_await runAll(m_units.unregisterCommands(m_definition), cancel);
}

QCoro::Task<> LocalHelperService::approveUnits(CancellationToken cancel) const
{
    co_await runAll(m_units.approveCommands(m_definition), cancel);
}

} // namespace kiv
