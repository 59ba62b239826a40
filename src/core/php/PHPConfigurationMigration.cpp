// Carrying the user's settings file to a newer release of the same line.
#include "core/foundation/ChildOutputJson.h"
#include "core/php/PHPConfigurationPreparer.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <QStringDecoder>
#include <QStringList>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/php/PHPConfiguration.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr double checkTimeout = 10;
constexpr std::int64_t checkOutputLimit = 2'000'000;

bool isCarryOverAllowed(const RuntimeInstallation &from, const RuntimeInstallation &to, const DataRoot &root,
                        const QString &oldPath, const QString &newPath)
{
    if (from.family != RuntimeFamily::php || to.family != RuntimeFamily::php) {
        return false;
    }
    if (from.source != QLatin1String("KIV") || to.source != QLatin1String("KIV")) {
        return false;
    }
    const std::optional<PHPRuntimeVersion> oldVersion = PHPRuntimeVersion::parse(from.version);
    const std::optional<PHPRuntimeVersion> newVersion = PHPRuntimeVersion::parse(to.version);
    if (!oldVersion || !newVersion || oldVersion->releaseLine() != newVersion->releaseLine()) {
        return false;
    }
    // A stable runtime never hands its settings to a preview of the next patch.
    if (!(*oldVersion < *newVersion) || (newVersion->isPrerelease() && !oldVersion->isPrerelease())) {
        return false;
    }
    const QString managed = canonicalPath(root.runtimeFamily(QStringLiteral("php"))) + QLatin1Char('/');
    return oldPath.startsWith(managed) && newPath.startsWith(managed);
}

/// Removes the path from the set on every way out of the carry-over.
class MigrationReservation
{
public:
    MigrationReservation(std::set<QString> &set, QString path)
        : m_set(set)
        , m_path(std::move(path))
    {
        if (!m_set.insert(m_path).second) {
            throw KIVError(
                QStringLiteral("This PHP runtime is already receiving settings from another update."));
        }
    }
    ~MigrationReservation() { m_set.erase(m_path); }
    MigrationReservation(const MigrationReservation &) = delete;
    MigrationReservation &operator=(const MigrationReservation &) = delete;

private:
    std::set<QString> &m_set;
    QString m_path;
};

PHPConfigurationProfile requireProfile(const QString &executable, const DataRoot &root)
{
    std::optional<PHPConfigurationProfile> profile = PHPConfiguration::existingProfile(executable, root);
    if (!profile) {
        throw KIVError(QStringLiteral(
            "The PHP configuration of the updated runtime was removed. Try the update again."));
    }
    return *profile;
}

/// Proves with one PHP run that the new runtime loads its own profile and the carried settings.
QCoro::Task<> checkCarriedSettings(PHPConfigurationProfile profile, QString version, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = profile.executable,
        .arguments = {QStringLiteral("-r"),
                      QStringLiteral(
                          "echo json_encode(['version'=>PHP_VERSION,'ini'=>php_ini_loaded_file()?:null,"
                          "'scanned'=>php_ini_scanned_files()?:null]);")},
        .environment = profile.environment(),
        .timeout = checkTimeout,
        .outputLimit = checkOutputLimit,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    if (!result.stderr.trimmed().isEmpty()) {
        throw KIVError(
            QStringLiteral("The updated PHP runtime reported a startup error while checking your settings."));
    }
    struct Reported
    {
        QString version;
        std::optional<QString> ini;
        QString scanned;
    };
    const Reported reported =
        readChildOutputJson(result.stdout.toUtf8(), QStringLiteral("PHP"), [](const nlohmann::json &json) {
            const nlohmann::json &ini = json.at("ini");
            const nlohmann::json &scanned = json.at("scanned");
            return Reported{
                .version = json.at("version").get<QString>(),
                .ini = ini.is_null() ? std::nullopt : std::optional<QString>(ini.get<QString>()),
                .scanned = scanned.is_null() ? QString() : scanned.get<QString>(),
            };
        });
    bool settingsScanned = false;
    const QString settings = canonicalPath(profile.settingsPath());
    for (const QString &piece : reported.scanned.split(QLatin1Char(','))) {
        const QString path = piece.trimmed();
        settingsScanned = settingsScanned || (!path.isEmpty() && canonicalPath(path) == settings);
    }
    if (reported.version != version || !reported.ini ||
        canonicalPath(*reported.ini) != canonicalPath(profile.iniPath()) || !settingsScanned) {
        throw KIVError(QStringLiteral("The updated PHP runtime did not load the expected private settings."));
    }
}

/// Puts the previous settings back unless someone changed the file since the carry-over wrote it.
void putBackSettings(const QString &executable, const DataRoot &root, const QByteArray &carried,
                     const QByteArray &previous)
{
    std::optional<PHPConfigurationProfile> profile;
    QByteArray present;
    try {
        profile = PHPConfiguration::existingProfile(executable, root);
        if (profile) {
            present = PHPConfiguration::boundedData(profile->settingsPath());
        }
    } catch (const std::exception &) {
        return;
    }
    if (profile && present == carried) {
        PHPConfiguration::writePrivate(previous, profile->settingsPath());
    }
}

} // namespace

QCoro::Task<> PHPConfigurationPreparer::migrateSettings(RuntimeInstallation from, RuntimeInstallation to,
                                                        DataRoot root,
                                                        PrebuiltPHPDownload::Configuration phpPackages,
                                                        CancellationToken cancel)
{
    const QString oldPath = canonicalPath(from.executablePath);
    const QString newPath = canonicalPath(to.executablePath);
    if (!isCarryOverAllowed(from, to, root, oldPath, newPath)) {
        throw KIVError(QStringLiteral("PHP settings can only be carried forward to a newer KIV-managed "
                                      "release in the same release line."));
    }
    const MigrationReservation reservation(m_migratingProfiles, newPath);

    co_await prepare(oldPath, root, phpPackages, cancel);
    co_await prepare(newPath, root, phpPackages, cancel);
    const PHPConfigurationProfile oldProfile = requireProfile(oldPath, root);
    const PHPConfigurationProfile newProfile = requireProfile(newPath, root);
    const QByteArray carried = PHPConfiguration::boundedData(oldProfile.settingsPath());
    QStringDecoder decoder(QStringDecoder::Utf8);
    decoder.decode(carried);
    if (decoder.hasError()) {
        throw KIVError(QStringLiteral("The existing KIV PHP settings are not UTF-8 text."));
    }
    const QByteArray previous = PHPConfiguration::boundedData(newProfile.settingsPath());
    cancel.throwIfCancelled();
    PHPConfiguration::writePrivate(carried, newProfile.settingsPath());

    std::exception_ptr failure;
    try {
        co_await checkCarriedSettings(newProfile, to.version, cancel);
        cancel.throwIfCancelled();
        const PHPConfigurationProfile checked = requireProfile(newPath, root);
        if (PHPConfiguration::boundedData(checked.settingsPath()) != carried) {
            throw KIVError(QStringLiteral("PHP settings changed while the update was checking them. Review "
                                          "the new runtime before switching."));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        putBackSettings(newPath, root, carried, previous);
        std::rethrow_exception(failure);
    }
}

} // namespace kiv
