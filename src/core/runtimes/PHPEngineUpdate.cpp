#include "core/runtimes/PHPEngineUpdate.h"

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv::PHPEngineUpdate {

namespace {

const QString configurationRefused = QStringLiteral(
    "The updated PHP engine could not load your configuration. The previous engine will be restored.");

ProcessRunner::Request testStart(const QString &program, QStringList arguments,
                                 const EnvironmentMap &environment)
{
    return ProcessRunner::Request{
        .executable = program,
        .arguments = std::move(arguments),
        .environment = environment,
        .timeout = 15,
        .outputLimit = 2'000'000,
    };
}

[[noreturn]] void restoreAndThrow(const std::function<void()> &restore, std::exception_ptr failure)
{
    try {
        restore();
    } catch (const std::exception &restoreError) {
        QString first;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            first = describeError(error);
        }
        throw KIVError(first + QStringLiteral("\nCould not restore the previous PHP engine: ") +
                       describeError(restoreError));
    }
    std::rethrow_exception(failure);
}

} // namespace

bool Steps::isComplete() const
{
    return snapshot && activateKit && prepareProfile && enableBundledDefaults && fpmExecutable;
}

QCoro::Task<> run(Steps steps, RuntimeInstallation runtime, std::optional<QString> expectedPackageID,
                  QString root, ProgramRunner runProgram, Progress progress, CancellationToken cancel)
{
    // The sibling product may have started since the install began.
    WorkspaceCoexistence::require(root);
    const std::function<void()> restore = steps.snapshot(runtime, root);
    std::exception_ptr failure;
    try {
        co_await steps.activateKit(runtime, expectedPackageID, root, progress, cancel);
        cancel.throwIfCancelled();
        const EnvironmentMap environment = co_await steps.prepareProfile(runtime, root, cancel);
        co_await steps.enableBundledDefaults(runtime, root, cancel);
        ProcessRunner::Request phpRequest = testStart(
            runtime.executablePath, {QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")}, environment);
        const ProcessResult php = co_await runProgram(std::move(phpRequest), cancel);
        php.requireSuccess();
        const QString fpmProgram = steps.fpmExecutable(runtime.executablePath);
        ProcessRunner::Request fpmRequest = testStart(fpmProgram, {QStringLiteral("-v")}, environment);
        const ProcessResult fpm = co_await runProgram(std::move(fpmRequest), cancel);
        fpm.requireSuccess();
        // A warning on standard error means the user's configuration does not load cleanly.
        if (php.stdout.trimmed() != runtime.version ||
            !fpm.stdout.startsWith(QStringLiteral("PHP ") + runtime.version + u' ') ||
            !php.stderr.trimmed().isEmpty() || !fpm.stderr.trimmed().isEmpty()) {
            throw KIVError(configurationRefused);
        }
        cancel.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        restoreAndThrow(restore, failure);
    }
}

} // namespace kiv::PHPEngineUpdate
