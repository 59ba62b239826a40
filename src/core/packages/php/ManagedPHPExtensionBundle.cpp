#include "core/packages/php/ManagedPHPExtensionBundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/trust/JsonDecoding.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ManagedPHPExtensionBundle {

namespace {

const QString notPreserved = QStringLiteral(
    "The prepared PHP runtime did not preserve the installed version and built-in extensions. The original "
    "runtime is unchanged.");

constexpr double probeTimeout = 15;
constexpr std::int64_t probeOutputLimit = 2'000'000;
constexpr qint64 largestBinary = 159'999'999;

const char *const alwaysRequiredModules[] = {"mysqli",    "pdo",        "pdo_mysql",
                                             "pdo_pgsql", "pdo_sqlite", "zend opcache"};

std::set<QString> lowerCased(const QStringList &names)
{
    std::set<QString> result;
    for (const QString &name : names) {
        result.insert(name.toLower());
    }
    return result;
}

QCoro::Task<ProcessResult> probe(QString executable, QStringList arguments, EnvironmentMap environment,
                                 CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = std::move(executable),
        .arguments = std::move(arguments),
        .environment = std::move(environment),
        .timeout = probeTimeout,
        .outputLimit = probeOutputLimit,
    };
    ProcessResult result = co_await ProcessRunner::run(std::move(request), std::move(cancel));
    result.requireSuccess();
    co_return result;
}

Inventory decodeInventory(const QString &output)
{
    const std::string text = output.toStdString();
    return nlohmann::json::parse(text).get<Inventory>();
}

/// Each file must be a bounded native program (or, for ".so", a module) of this machine.
void checkBinaries(const QStringList &files)
{
    const QString architecture =
        ManagedPHPInstaller::executableArchitecture(HostPlatform::current().architecture);
    for (const QString &path : files) {
        struct stat status = {};
        if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (!S_ISREG(status.st_mode) || status.st_size > largestBinary) {
            throw KIVError(QStringLiteral("A prepared PHP binary is invalid."));
        }
        ManagedPHPInstaller::validateMachOFile(path, architecture, path.endsWith(QLatin1String(".so")));
    }
}

} // namespace

void from_json(const nlohmann::json &json, Inventory &inventory)
{
    inventory.version = JsonDecoding::string(json, "version");
    inventory.modules = JsonDecoding::strings(json, "modules");
    const nlohmann::json &features = json.at("curlFeatures");
    if (!features.is_object()) {
        throw nlohmann::json::type_error::create(302, "curlFeatures must be an object", &features);
    }
    inventory.curlFeatures.clear();
    for (const auto &[name, value] : features.items()) {
        inventory.curlFeatures.emplace(QString::fromStdString(name), value.get<bool>());
    }
    inventory.curlProtocols = JsonDecoding::strings(json, "curlProtocols");
}

const QString &inventoryProbe()
{
    static const QString probe = QStringLiteral(
        "$curl = curl_version(); $features = [];\n"
        "foreach (['HTTP2','HTTP3','IDN','BROTLI','ZSTD','SSL','ASYNCHDNS','GSSAPI','KERBEROS5','SPNEGO',"
        "'HTTPS_PROXY','UNIX_SOCKETS'] as $name) {\n"
        "    $constant = 'CURL_VERSION_' . $name;\n"
        "    $features[$name] = defined($constant) && (($curl['features'] & constant($constant)) !== 0);\n"
        "}\n"
        "echo "
        "json_encode(['version'=>PHP_VERSION,'modules'=>get_loaded_extensions(),'curlFeatures'=>$features,"
        "'curlProtocols'=>$curl['protocols']]);");
    return probe;
}

bool preservesBuiltInModules(const QStringList &original, const QStringList &candidate,
                             const QString &phpVersion)
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(phpVersion);
    const std::set<QString> had = lowerCased(original);
    const std::set<QString> has = lowerCased(candidate);
    const bool keepsOriginal = std::all_of(had.begin(), had.end(), [&](const QString &name) {
        return unavailable.contains(name) || has.contains(name);
    });
    const bool lacksUnavailable = std::none_of(unavailable.begin(), unavailable.end(),
                                               [&](const QString &name) { return has.contains(name); });
    const bool hasRequired =
        std::all_of(std::begin(alwaysRequiredModules), std::end(alwaysRequiredModules),
                    [&](const char *name) { return has.contains(QString::fromLatin1(name)); });
    return keepsOriginal && lacksUnavailable && hasRequired;
}

bool preservesCurlCapabilities(const std::map<QString, bool> &originalFeatures,
                               const QStringList &originalProtocols,
                               const std::map<QString, bool> &candidateFeatures,
                               const QStringList &candidateProtocols)
{
    for (const QString &protocol : originalProtocols) {
        if (!candidateProtocols.contains(protocol)) {
            return false;
        }
    }
    for (const auto &[feature, enabled] : originalFeatures) {
        const auto candidate = candidateFeatures.find(feature);
        if (enabled && (candidate == candidateFeatures.end() || !candidate->second)) {
            return false;
        }
    }
    return true;
}

namespace {

/// Loads each module, in the build's load order, into PHP and PHP-FPM, which must both report it
/// with its expected version and say nothing else.
QCoro::Task<> checkModuleLoads(QString php, QString fpm, std::map<QString, QString> modules,
                               std::map<QString, QString> expectedVersions, EnvironmentMap environment,
                               QString version, PHPReleaseCompatibility::Build build,
                               std::set<QString> leftOut, CancellationToken cancel)
{
    EnvironmentMap phpEnvironment = environment;
    phpEnvironment[QStringLiteral("XDEBUG_MODE")] = QStringLiteral("off");
    // In Debian's build each module loads after the ones before it in the load order (a module may
    // need an earlier one, as pdo_mysql needs pdo); those have passed this check already. The
    // release build's modules stand alone and load one at a time.
    QStringList earlier;
    for (const PHPReleaseCompatibility::ModuleLoad &load :
         PHPReleaseCompatibility::loadOrder(version, build, leftOut)) {
        const QString &name = load.name;
        const QStringList loading =
            earlier +
            QStringList{QStringLiteral("-d"), PHPReleaseCompatibility::loadDirective(load, modules.at(name))};
        const QStringList phpArguments =
            QStringList{QStringLiteral("-n")} + loading +
            QStringList{
                QStringLiteral("-r"),
                QStringLiteral("echo phpversion('%1') ?: 'missing';").arg(load.reportedName),
            };
        const ProcessResult inPHP = co_await probe(php, phpArguments, phpEnvironment, cancel);
        const QStringList fpmArguments =
            QStringList{QStringLiteral("-n")} + loading + QStringList{QStringLiteral("-m")};
        const ProcessResult inFPM = co_await probe(fpm, fpmArguments, environment, cancel);
        const QStringList listed = inFPM.stdout.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QString module = load.reportedName.toLower();
        const bool listedByFPM = std::any_of(listed.begin(), listed.end(), [&module](const QString &line) {
            return line.toLower() == module;
        });
        if (inPHP.stdout != expectedVersions.at(name) || !inPHP.stderr.isEmpty() || !inFPM.stderr.isEmpty() ||
            !listedByFPM) {
            throw KIVError(
                name + QStringLiteral(
                           " could not load in both PHP and PHP-FPM. The original runtime is unchanged."));
        }
        if (build == PHPReleaseCompatibility::Build::debian) {
            earlier = loading;
        }
    }
}

} // namespace

QCoro::Task<> validate(RuntimeInstallation runtime, QString php, QString fpm,
                       std::map<QString, QString> modules, EnvironmentMap environment,
                       TrustedExtraction::BaselinePolicy baselinePolicy, CancellationToken cancel,
                       PHPReleaseCompatibility::Build build, std::set<QString> leftOut)
{
    const QString version = runtime.version;
    const std::map<QString, QString> expectedVersions =
        PHPReleaseCompatibility::moduleVersions(version, build, leftOut);
    const bool sameModules =
        std::equal(modules.begin(), modules.end(), expectedVersions.begin(), expectedVersions.end(),
                   [](const auto &given, const auto &expected) { return given.first == expected.first; });
    if (!sameModules) {
        throw KIVError(QStringLiteral(
            "The prepared PHP runtime does not contain exactly its supported extension modules."));
    }

    // A build whose extensions are shared modules has its inventory only with all of them loaded.
    const QStringList everyModule = build == PHPReleaseCompatibility::Build::debian
                                        ? PHPReleaseCompatibility::loadArguments(version, build, modules)
                                        : QStringList();
    const QStringList inventoryArguments =
        QStringList{QStringLiteral("-n")} + everyModule + QStringList{QStringLiteral("-r"), inventoryProbe()};
    const ProcessResult originalRun =
        co_await probe(runtime.executablePath, inventoryArguments, environment, cancel);
    const ProcessResult candidateRun = co_await probe(php, inventoryArguments, environment, cancel);
    const Inventory original = decodeInventory(originalRun.stdout);
    const Inventory candidate = decodeInventory(candidateRun.stdout);
    if (!originalRun.stderr.isEmpty() || !candidateRun.stderr.isEmpty() ||
        !TrustedExtraction::acceptsBaseline(original.version, version, baselinePolicy) ||
        candidate.version != version ||
        !preservesBuiltInModules(original.modules, candidate.modules, version)) {
        throw KIVError(notPreserved);
    }
    if (!preservesCurlCapabilities(original.curlFeatures, original.curlProtocols, candidate.curlFeatures,
                                   candidate.curlProtocols)) {
        throw KIVError(
            QStringLiteral("The prepared PHP runtime did not preserve cURL's protocols and network "
                           "features. The original runtime is unchanged."));
    }

    const QStringList versionArguments{QStringLiteral("-n"), QStringLiteral("-v")};
    const ProcessResult fpmVersion = co_await probe(fpm, versionArguments, environment, cancel);
    if (!fpmVersion.stderr.isEmpty() ||
        !fpmVersion.stdout.startsWith(QStringLiteral("PHP ") + version + QStringLiteral(" ("))) {
        throw KIVError(QStringLiteral("The prepared PHP-FPM version could not be verified."));
    }

    QStringList moduleFiles;
    for (const auto &[name, file] : modules) {
        moduleFiles << file;
    }
    moduleFiles.sort();
    const QStringList binaries = QStringList{php, fpm} + moduleFiles;
    auto structuralCheck = [binaries] { checkBinaries(binaries); };
    co_await runInBackground(std::move(structuralCheck));

    QCoro::Task<> loading = checkModuleLoads(php, fpm, modules, expectedVersions, environment, version, build,
                                             std::move(leftOut), cancel);
    co_await std::move(loading);
}

} // namespace kiv::ManagedPHPExtensionBundle
