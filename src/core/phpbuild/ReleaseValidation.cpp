#include "core/phpbuild/ReleaseValidation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <QDir>
#include <QFile>

#include <qcoro/qcorotimer.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/PHPFPMPool.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::ReleaseValidation {

namespace {

QString loadArgument(const QString &name, const QString &file)
{
    return (name == QLatin1String("xdebug") ? QStringLiteral("zend_extension=")
                                            : QStringLiteral("extension=")) +
           file;
}

QCoro::Task<ProcessResult> runProbe(QString program, QStringList arguments, EnvironmentMap environment,
                                    double timeout, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = std::move(program),
        .arguments = std::move(arguments),
        .environment = std::move(environment),
        .timeout = timeout,
        .outputLimit = 2'000'000,
    };
    co_return co_await ProcessRunner::run(std::move(request), cancel);
}

bool isSocket(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

/// The FPM run the probe waits beside; it ends at its own time limit when nobody stops it.
QCoro::Task<> runFPM(QString fpm, QStringList arguments, EnvironmentMap environment, CancellationToken cancel)
{
    try {
        co_await runProbe(std::move(fpm), std::move(arguments), std::move(environment), 8, std::move(cancel));
    } catch (...) {
        // Its result is never looked at: the socket is the proof.
    }
}

} // namespace

QCoro::Task<> requireBuiltInModules(QString php, QStringList builtIn, EnvironmentMap environment,
                                    CancellationToken cancel)
{
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-m")};
    const ProcessResult result = co_await runProbe(php, arguments, environment, 15, cancel);
    result.requireSuccess();
    const QStringList listed = result.stdout.toLower().split(QLatin1Char('\n'));
    for (const QString &module : builtIn) {
        if (!listed.contains(module.toLower())) {
            throw KIVError(
                QStringLiteral("The prepared PHP runtime did not preserve the installed version and "
                               "built-in extensions. The original runtime is unchanged."));
        }
    }
}

QCoro::Task<> requireModulesLoad(QString php, QString fpm, std::map<QString, QString> modules,
                                 std::map<QString, QString> versions, EnvironmentMap environment,
                                 CancellationToken cancel)
{
    for (const auto &[name, file] : modules) {
        const QString failure =
            name +
            QStringLiteral(" could not load in both PHP and PHP-FPM. The original runtime is unchanged.");
        const QStringList phpArguments{QStringLiteral("-n"), QStringLiteral("-d"), loadArgument(name, file),
                                       QStringLiteral("-r"),
                                       QStringLiteral("echo phpversion('%1');").arg(name)};
        const ProcessResult loaded = co_await runProbe(php, phpArguments, environment, 15, cancel);
        const auto expected = versions.find(name);
        if (loaded.exitCode != 0 || !loaded.stderr.isEmpty() || expected == versions.end() ||
            loaded.stdout != expected->second) {
            throw KIVError(failure);
        }
        QStringList fpmArguments{QStringLiteral("-n"), QStringLiteral("-d"), loadArgument(name, file),
                                 QStringLiteral("-m")};
        if (::geteuid() == 0) {
            fpmArguments << QStringLiteral("-R");
        }
        const ProcessResult listed = co_await runProbe(fpm, fpmArguments, environment, 15, cancel);
        if (listed.exitCode != 0 ||
            !listed.stdout.toLower().split(QLatin1Char('\n')).contains(name.toLower())) {
            throw KIVError(failure);
        }
    }
}

QCoro::Task<> requireFPMStarts(QString fpm, std::map<QString, QString> modules, EnvironmentMap environment,
                               CancellationToken cancel)
{
    const StagingFolder probeFolder(QDir::tempPath(), QStringLiteral("KIVPHPReleaseProbe-"));
    const QString folder = probeFolder.path();

    const QString socket = folder + QStringLiteral("/fpm.sock");
    const QString configuration = folder + QStringLiteral("/fpm.conf");
    const QString pid = folder + QStringLiteral("/fpm.pid");
    PHPConfiguration::writePrivate(PHPFPMConfiguration::pool(socket, pid, 2, false).toUtf8(), configuration);
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("-F"), QStringLiteral("-y"), configuration};
    if (::geteuid() == 0) {
        arguments << QStringLiteral("-R"); // a root master refuses to start without it
    }
    for (const auto &[name, file] : modules) {
        arguments << QStringLiteral("-d") << loadArgument(name, file);
    }
    const CancellationToken stop;
    QCoro::Task<> running = runFPM(fpm, arguments, environment, stop);
    bool seen = isSocket(socket);
    for (int check = 0; !seen && check < 99; ++check) {
        if (cancel.isCancelled()) {
            break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(40));
        seen = isSocket(socket);
    }
    stop.cancel();
    co_await std::move(running);
    cancel.throwIfCancelled();
    if (!seen) {
        throw KIVError(QStringLiteral("Release PHP-FPM did not start with all supported extensions."));
    }
}

} // namespace kiv::ReleaseValidation
