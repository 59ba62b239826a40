// The PHP-FPM test start of a kit or a newly installed runtime.
#include "core/packages/php/ManagedPHPKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <QDir>
#include <QFile>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/packages/transfer/DownloadRetry.h"
#include "core/packages/php/PHPReleaseCompatibility.h"

namespace kiv::ManagedPHPKit {

namespace {

const QString incompleteBundle = QStringLiteral("The extension bundle is incomplete.");

constexpr int readinessChecks = 100;
constexpr auto readinessPause = std::chrono::milliseconds(40);
constexpr double processTimeout = 8;
constexpr std::int64_t outputLimit = 2'000'000;

bool isSocket(const QString &path)
{
    struct stat status
    {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

/// A pool that only has to come up: one worker on a private socket, everything logged to
/// standard error. Sites get their pools elsewhere; this one never serves a request.
QByteArray checkPool(const QString &socket, const QString &pid)
{
    return QStringLiteral("[global]\n"
                          "daemonize = no\n"
                          "error_log = /dev/stderr\n"
                          "pid = %1\n"
                          "[check]\n"
                          "listen = %2\n"
                          "listen.mode = 0600\n"
                          "pm = static\n"
                          "pm.max_children = 1\n")
        .arg(pid, socket)
        .toUtf8();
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
                        EnvironmentMap environment, CancellationToken cancel)
{
    std::set<QString> expected;
    for (const auto &[name, moduleVersion] : PHPReleaseCompatibility::moduleVersions(version)) {
        expected.insert(name);
    }
    std::set<QString> given;
    for (const auto &[name, file] : modules) {
        given.insert(name);
    }
    if (given != expected) {
        throw KIVError(incompleteBundle);
    }

    // $TMPDIR, or /tmp.
    const StagingFolder folder(QDir::tempPath(), QStringLiteral("kiv-php-check-"));
    const QString socket = folder.filePath(QStringLiteral("fpm.sock"));
    const QString configuration = folder.filePath(QStringLiteral("fpm.conf"));
    FileCommit::writeAtomically(configuration, checkPool(socket, folder.filePath(QStringLiteral("fpm.pid"))), 0600);

    QStringList arguments{QStringLiteral("-n"), QStringLiteral("-F"), QStringLiteral("-y"), configuration};
    // PHP-FPM refuses to run its pool as root unless told that this is deliberate.
    if (geteuid() == 0) {
        arguments << QStringLiteral("-R");
    }
    for (const auto &[name, file] : modules) {
        const QString directive = name == QLatin1String("xdebug") ? QStringLiteral("zend_extension=")
                                                                  : QStringLiteral("extension=");
        arguments << QStringLiteral("-d") << directive + file;
    }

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
