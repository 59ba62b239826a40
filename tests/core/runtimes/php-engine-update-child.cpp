// Runs the engine update of an installed managed PHP runtime with the steps the runtime manager
// is given, and ends itself with SIGKILL once it has passed the step named on its command line,
// so that a test can check what a kill at that moment leaves behind.
// Arguments: data root, PHP program, version, package id ("-" for any), base64 Ed25519 public key, step
// ("snapshot", "kit", "profile", "defaults" or "php test start"). Exit status 0 when the update
// finished, 1 when it failed.
#include <csignal>
#include <cstdio>

#include <QCoreApplication>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/php/ManagedPHPRuntimeSteps.h"
#include "core/runtimes/PHPEngineUpdate.h"

namespace {

using namespace kiv;

QString stopStep;

void killAfter(const char *step)
{
    if (stopStep == QLatin1String(step)) {
        std::raise(SIGKILL);
    }
}

QCoro::Task<> activateThenStop(PHPEngineUpdate::Steps steps, RuntimeInstallation runtime,
                               std::optional<QString> package, QString root,
                               PHPEngineUpdate::Progress progress, CancellationToken cancel)
{
    co_await steps.activateKit(std::move(runtime), std::move(package), std::move(root), std::move(progress),
                               std::move(cancel));
    killAfter("kit");
}

QCoro::Task<EnvironmentMap> prepareThenStop(PHPEngineUpdate::Steps steps, RuntimeInstallation runtime,
                                            QString root, CancellationToken cancel)
{
    EnvironmentMap environment =
        co_await steps.prepareProfile(std::move(runtime), std::move(root), std::move(cancel));
    killAfter("profile");
    co_return environment;
}

QCoro::Task<> enableThenStop(PHPEngineUpdate::Steps steps, RuntimeInstallation runtime, QString root,
                             CancellationToken cancel)
{
    co_await steps.enableBundledDefaults(std::move(runtime), std::move(root), std::move(cancel));
    killAfter("defaults");
}

QCoro::Task<ProcessResult> runThenStop(ProcessRunner::Request request, CancellationToken cancel)
{
    const bool isPHP = request.executable.endsWith(QLatin1String("/php"));
    ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    if (isPHP) {
        killAfter("php test start");
    }
    co_return result;
}

/// The manager's steps, each followed by the kill check.
PHPEngineUpdate::Steps stoppingSteps(const PHPEngineUpdate::Steps &steps)
{
    PHPEngineUpdate::Steps stopping = steps;
    stopping.snapshot = [steps](const RuntimeInstallation &runtime, const QString &root) {
        std::function<void()> restore = steps.snapshot(runtime, root);
        killAfter("snapshot");
        return restore;
    };
    stopping.activateKit = [steps](RuntimeInstallation runtime, std::optional<QString> package, QString root,
                                   PHPEngineUpdate::Progress progress, CancellationToken cancel) {
        return activateThenStop(steps, std::move(runtime), std::move(package), std::move(root),
                                std::move(progress), std::move(cancel));
    };
    stopping.prepareProfile = [steps](RuntimeInstallation runtime, QString root, CancellationToken cancel) {
        return prepareThenStop(steps, std::move(runtime), std::move(root), std::move(cancel));
    };
    stopping.enableBundledDefaults = [steps](RuntimeInstallation runtime, QString root,
                                             CancellationToken cancel) {
        return enableThenStop(steps, std::move(runtime), std::move(root), std::move(cancel));
    };
    return stopping;
}

int updateEngine(const QStringList &arguments)
{
    if (arguments.size() != 7) {
        std::fprintf(
            stderr,
            "usage: php-engine-update-child <root> <php> <version> <package id> <public key> <step>\n");
        return 2;
    }
    const QString root = arguments[1];
    stopStep = arguments[6];
    const ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                          .publicKey = QByteArray::fromBase64(arguments[5].toLatin1())},
    };
    const RuntimeInstallation runtime =
        RuntimeInstallation::make(RuntimeFamily::php, arguments[3], arguments[2], QStringLiteral("KIV"));
    try {
        const std::optional<QString> package =
            arguments[4] == QLatin1String("-") ? std::nullopt : std::optional<QString>(arguments[4]);
        syncWait(PHPEngineUpdate::run(stoppingSteps(ManagedPHPRuntimeSteps::make(sources).engine), runtime,
                                      package, root, runThenStop, {}, CancellationToken()));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", describeError(error).toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    const QCoreApplication application(argc, argv);
    const int status = updateEngine(QCoreApplication::arguments());
    // As the app does when it quits: what the run handed to deleteLater goes, and the threads of
    // the pools end, while the application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
