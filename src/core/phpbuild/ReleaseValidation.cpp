#include "core/phpbuild/ReleaseValidation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <QDir>
#include <QFile>

#include <qcoro/qcorotimer.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/php/PHPFPMPool.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/PHPReleaseRecipe.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ReleaseValidation {

namespace {

const QString notPreserved =
    QStringLiteral("The prepared PHP runtime did not preserve the installed version and "
                   "built-in extensions. The original runtime is unchanged.");

// The intl and sodium checks, line by line; with both modules they make one fixed script.
const char *const intlCheck = R"(if (bin2hex(Normalizer::normalize("e\u{0301}")) !== "c3a9") exit(10);)";
const char *const sodiumChecks[] = {
    "$key = sodium_crypto_secretbox_keygen(); $nonce = random_bytes(SODIUM_CRYPTO_SECRETBOX_NONCEBYTES);",
    "if (sodium_crypto_secretbox_open(sodium_crypto_secretbox('kiv', $nonce, $key), $nonce, $key) !== 'kiv') "
    "exit(11);",
    "$pair = sodium_crypto_sign_keypair(); $signature = sodium_crypto_sign_detached('kiv', "
    "sodium_crypto_sign_secretkey($pair));",
    "if (!sodium_crypto_sign_verify_detached($signature, 'kiv', sodium_crypto_sign_publickey($pair))) "
    "exit(12);",
};

const QString profilingScript = QStringLiteral("echo array_sum(range(1,10000));");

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

QCoro::Task<> validateRuntime(RuntimeInstallation baseline, QString php, QString fpm,
                              std::map<QString, QString> modules, PHPReleaseRecipe recipe,
                              EnvironmentMap environment, TrustedExtraction::BaselinePolicy policy,
                              CancellationToken cancel)
{
    const QString version = baseline.version;
    const std::map<QString, QString> versions = recipe.moduleVersions(version);
    const bool sameModules =
        std::equal(modules.begin(), modules.end(), versions.begin(), versions.end(),
                   [](const auto &given, const auto &expected) { return given.first == expected.first; });
    if (!sameModules) {
        throw KIVError(QStringLiteral(
            "The prepared PHP runtime does not contain exactly its supported extension modules."));
    }

    const QString architecture = ProgramCheck::executableArchitecture(HostPlatform::current().architecture);
    ProgramCheck::validateFile(php, architecture, false);
    ProgramCheck::validateFile(fpm, architecture, false);
    for (const auto &[name, file] : modules) {
        ProgramCheck::validateFile(file, architecture, true);
    }

    // The baseline must be the version itself, or an older release of its line when allowed.
    const QStringList versionProbe{QStringLiteral("-n"), QStringLiteral("-r"),
                                   QStringLiteral("echo PHP_VERSION;")};
    const ProcessResult original =
        co_await runProbe(baseline.executablePath, versionProbe, environment, 15, cancel);
    original.requireSuccess();
    const ProcessResult candidate = co_await runProbe(php, versionProbe, environment, 15, cancel);
    candidate.requireSuccess();
    if (!original.stderr.isEmpty() || !candidate.stderr.isEmpty() ||
        !TrustedExtraction::acceptsBaseline(original.stdout, version, policy) ||
        candidate.stdout != version) {
        throw KIVError(notPreserved);
    }
    co_await requireBuiltInModules(php, recipe.builtInModules, environment, cancel);

    const QStringList versionBanner{QStringLiteral("-n"), QStringLiteral("-v")};
    const ProcessResult fpmVersion = co_await runProbe(fpm, versionBanner, environment, 15, cancel);
    fpmVersion.requireSuccess();
    if (!fpmVersion.stderr.isEmpty() ||
        !fpmVersion.stdout.startsWith(QStringLiteral("PHP ") + version + QStringLiteral(" ("))) {
        throw KIVError(QStringLiteral("The prepared PHP-FPM version could not be verified."));
    }
    co_await requireModulesLoad(php, fpm, modules, versions, environment, cancel);
}

QCoro::Task<> requireBuiltInModules(QString php, QStringList builtIn, EnvironmentMap environment,
                                    CancellationToken cancel)
{
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-m")};
    const ProcessResult result = co_await runProbe(php, arguments, environment, 15, cancel);
    result.requireSuccess();
    const QStringList listed = result.stdout.toLower().split(QLatin1Char('\n'));
    for (const QString &module : builtIn) {
        if (!listed.contains(module.toLower())) {
            throw KIVError(notPreserved);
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

QCoro::Task<> requireExtensionFunctions(QString php, std::map<QString, QString> modules,
                                        EnvironmentMap environment, CancellationToken cancel)
{
    QStringList arguments{QStringLiteral("-n")};
    QStringList lines;
    QStringList checked;
    if (const auto intl = modules.find(QStringLiteral("intl")); intl != modules.end()) {
        arguments << QStringLiteral("-d") << QStringLiteral("extension=") + intl->second;
        lines << QString::fromLatin1(intlCheck);
        checked << intl->first;
    }
    if (const auto sodium = modules.find(QStringLiteral("sodium")); sodium != modules.end()) {
        arguments << QStringLiteral("-d") << QStringLiteral("extension=") + sodium->second;
        for (const char *line : sodiumChecks) {
            lines << QString::fromLatin1(line);
        }
        checked << sodium->first;
    }
    if (checked.isEmpty()) {
        co_return;
    }
    const QString marker = checked.join(QLatin1Char('+')) + QStringLiteral(" verified");
    lines << QStringLiteral("echo '") + marker + QStringLiteral("';");
    arguments << QStringLiteral("-r") << lines.join(QLatin1Char('\n'));
    const ProcessResult result = co_await runProbe(php, arguments, environment, 20, cancel);
    result.requireSuccess();
    if (result.stdout != marker || !result.stderr.isEmpty()) {
        throw KIVError(QStringLiteral("Release extension functionality failed."));
    }
}

bool hasProfileCapture(const QStringList &names, bool withSPX)
{
    const bool debugger = std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.startsWith(QLatin1String("cachegrind.out."));
    });
    const bool spx = std::any_of(names.begin(), names.end(), [](const QString &name) {
        return name.startsWith(QLatin1String("spx-full-")) && name.endsWith(QLatin1String(".json"));
    });
    return debugger && (!withSPX || spx);
}

QCoro::Task<> requireProfileCapture(QString php, std::map<QString, QString> modules, QString profiles,
                                    EnvironmentMap environment, CancellationToken cancel)
{
    EnvironmentMap debugging = environment;
    debugging[QStringLiteral("XDEBUG_MODE")] = QStringLiteral("profile");
    const QStringList debuggerArguments{QStringLiteral("-n"),
                                        QStringLiteral("-d"),
                                        QStringLiteral("zend_extension=") +
                                            modules.at(QStringLiteral("xdebug")),
                                        QStringLiteral("-d"),
                                        QStringLiteral("xdebug.mode=profile"),
                                        QStringLiteral("-d"),
                                        QStringLiteral("xdebug.start_with_request=yes"),
                                        QStringLiteral("-d"),
                                        QStringLiteral("xdebug.output_dir=") + profiles,
                                        QStringLiteral("-r"),
                                        profilingScript};
    const ProcessResult debugged = co_await runProbe(php, debuggerArguments, debugging, 20, cancel);
    debugged.requireSuccess();

    const auto spx = modules.find(QStringLiteral("spx"));
    if (spx != modules.end()) {
        EnvironmentMap sampling = environment;
        sampling[QStringLiteral("SPX_ENABLED")] = QStringLiteral("1");
        sampling[QStringLiteral("SPX_REPORT")] = QStringLiteral("full");
        const QStringList spxArguments{QStringLiteral("-n"),
                                       QStringLiteral("-d"),
                                       QStringLiteral("extension=") + spx->second,
                                       QStringLiteral("-d"),
                                       QStringLiteral("spx.data_dir=") + profiles,
                                       QStringLiteral("-r"),
                                       profilingScript};
        const ProcessResult sampled = co_await runProbe(php, spxArguments, sampling, 20, cancel);
        sampled.requireSuccess();
    }

    QDir folder(profiles);
    if (!folder.exists()) {
        throwSystemError(ENOENT, profiles);
    }
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (!hasProfileCapture(names, spx != modules.end())) {
        throw KIVError(QStringLiteral("Release profiling capture failed."));
    }
}

QCoro::Task<> requireFPMStarts(QString fpm, std::map<QString, QString> modules, QString probe,
                               EnvironmentMap environment, CancellationToken cancel)
{
    const QString socket = probe + QStringLiteral("/fpm.sock");
    const QString configuration = probe + QStringLiteral("/fpm.conf");
    const QString pid = probe + QStringLiteral("/fpm.pid");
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
