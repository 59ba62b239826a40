// The PHP-FPM test start of a kit or a newly installed runtime.
#include "core/packages/php/ManagedPHPKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <QFile>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/packages/php/PHPFPMPool.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/transfer/DownloadRetry.h"

namespace kiv::ManagedPHPKit {

namespace {

const QString incompleteBundle = QStringLiteral("The extension bundle is incomplete.");

constexpr int checkWorkers = 2;
constexpr int readinessChecks = 100;
constexpr auto readinessPause = std::chrono::milliseconds(40);
constexpr double processTimeout = 8;
constexpr std::int64_t outputLimit = 2'000'000;

bool isSocket(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

/// Runs PHP-FPM until it ends or `stop` fires; its result and errors do not matter, only the
/// socket it makes does.
QCoro::Task<> runIgnoringOutcome(ProcessRunner::Request request, CancellationToken stop)
{
    try {
        co_await ProcessRunner::run(std::move(request), stop);
    } catch (...) {
    }
}

/// Stops the program started for the test and waits until it has ended.
QCoro::Task<> stopAndWait(CancellationToken stop, QCoro::Task<> process)
{
    stop.cancel();
    co_await std::move(process);
}

} // namespace

QCoro::Task<> verifyFPM(QString fpm, QString version, std::map<QString, QString> modules,
                        EnvironmentMap environment, CancellationToken cancel,
                        PHPReleaseCompatibility::Build build, std::set<QString> leftOut)
{
    std::set<QString> expected;
    for (const auto &[name, moduleVersion] :
         PHPReleaseCompatibility::moduleVersions(version, build, leftOut)) {
        expected.insert(name);
    }
    std::set<QString> given;
    for (const auto &[name, file] : modules) {
        given.insert(name);
    }
    if (given != expected) {
        throw KIVError(incompleteBundle);
    }

    // Always directly under /tmp, never under $TMPDIR: a Unix socket path holds at most 103 bytes,
    // and a long temporary folder would make every start fail for a reason that has nothing to do
    // with the extensions. The folder is new (made exclusively, 0700), so it is private.
    const StagingFolder folder(QStringLiteral("/tmp"), QStringLiteral("kiv-php-check-"));
    const QString socket = folder.filePath(QStringLiteral("fpm.sock"));
    const QString configuration = folder.filePath(QStringLiteral("fpm.conf"));
    // The pool a site start renders, with the same path checks.
    const QString pool =
        PHPFPMConfiguration::pool(socket, folder.filePath(QStringLiteral("fpm.pid")), checkWorkers, false);
    FileCommit::writeAtomically(configuration, pool.toUtf8(), 0600);

    QStringList arguments{QStringLiteral("-n"), QStringLiteral("-F"), QStringLiteral("-y"), configuration};
    // PHP-FPM refuses to run its pool as root unless told that this is deliberate.
    if (geteuid() == 0) {
        arguments << QStringLiteral("-R");
    }
    arguments << PHPReleaseCompatibility::loadArguments(version, build, modules);

    ProcessRunner::Request request{
        .executable = fpm,
        .arguments = arguments,
        .environment = std::move(environment),
        .timeout = processTimeout,
        .outputLimit = outputLimit,
    };
    // The program has a token of its own: every way out below stops it and waits for it, so
    // the folder is never removed under a running PHP-FPM.
    const CancellationToken stop;
    QCoro::Task<> process = runIgnoringOutcome(std::move(request), stop);
    bool ready = false;
    for (int check = 0; check < readinessChecks && !cancel.isCancelled(); ++check) {
        if (isSocket(socket)) {
            ready = true;
            break;
        }
        bool interrupted = false;
        try {
            co_await DownloadRetry::pause(readinessPause, cancel);
        } catch (const CancellationError &) {
            interrupted = true;
        }
        if (interrupted) {
            break;
        }
    }
    co_await stopAndWait(stop, std::move(process));
    if (ready) {
        co_return;
    }
    cancel.throwIfCancelled();
    throw KIVError(QStringLiteral(
        "PHP-FPM could not start with the downloaded extensions. The current PHP engine is unchanged."));
}

} // namespace kiv::ManagedPHPKit
