#include "core/php/PHPExtensionManager.h"
#include "core/foundation/ChildOutputJson.h"

#include <sys/stat.h>

#include <algorithm>

#include <QFile>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileNameOrder.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/ProcessRunner.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPProfileSnapshot.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

constexpr double extensionProbeTimeout = 10;
constexpr std::int64_t extensionProbeOutputLimit = 2'000'000;
constexpr std::int64_t largestKitReceipt = 8'000'000;

QString recordsPath(const PHPConfigurationProfile &profile)
{
    return profile.directory + QStringLiteral("/extensions.json");
}

QString versionsPath(const PHPConfigurationProfile &profile)
{
    return profile.directory + QStringLiteral("/extension-versions.json");
}

bool isRegularFile(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

const QString PHPExtensionManager::loadedModulesProbe =
    QStringLiteral("echo json_encode(array_combine(get_loaded_extensions(), "
                   "array_map(fn($m)=>phpversion($m)?:'',get_loaded_extensions())));");

bool PHPExtensionInfo::canToggle() const
{
    const QString lowered = name.toLower();
    return !isBuiltIn && path && PHPManagedExtension::isIndependent(*path) &&
           lowered != QLatin1String("xdebug") && lowered != QLatin1String("spx");
}

PHPExtensionManager::PHPExtensionManager(DataRoot root, ManagedPHPInstaller::Sources kitSources,
                                         RedisSource redisSource, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_kitSources(std::move(kitSources))
    , m_redisSource(std::move(redisSource))
{}

PHPExtensionManager::~PHPExtensionManager() = default;

std::set<QString> &PHPExtensionManager::busyProfiles()
{
    static std::set<QString> profiles;
    return profiles;
}

QString PHPExtensionManager::moduleKey(const QString &name)
{
    const QString lowered = name.toLower();
    return lowered == QLatin1String("opcache") ? QStringLiteral("zend opcache") : lowered;
}

void PHPExtensionManager::begin(const PHPConfigurationProfile &profile, const QString &description)
{
    if (m_isBusy || !busyProfiles().insert(profile.directory).second) {
        throw KIVError(QStringLiteral("Another extension operation is using this PHP runtime."));
    }
    m_isBusy = true;
    m_operation = description;
    Q_EMIT changed();
}

void PHPExtensionManager::updateProgress(const QString &message)
{
    if (m_operation != message) {
        m_operation = message;
        Q_EMIT changed();
    }
}

void PHPExtensionManager::finish(const PHPConfigurationProfile &profile)
{
    busyProfiles().erase(profile.directory);
    m_isBusy = false;
    m_operation.clear();
    Q_EMIT changed();
}

QCoro::Task<PHPConfigurationProfile> PHPExtensionManager::prepareProfile(const RuntimeInstallation &runtime,
                                                                         const CancellationToken &cancel)
{
    return PHPConfiguration::prepare(runtime.executablePath, m_root, m_kitSources.configuration, cancel);
}

QCoro::Task<std::map<QString, QString>> PHPExtensionManager::modules(RuntimeInstallation runtime,
                                                                     EnvironmentMap environment,
                                                                     bool noConfiguration,
                                                                     CancellationToken cancel)
{
    QStringList arguments;
    if (noConfiguration) {
        arguments << QStringLiteral("-n");
    }
    arguments << QStringLiteral("-r") << loadedModulesProbe;
    ProcessRunner::Request probe{
        .executable = runtime.executablePath,
        .arguments = arguments,
        .environment = std::move(environment),
        .timeout = extensionProbeTimeout,
        .outputLimit = extensionProbeOutputLimit,
    };
    const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
    result.requireSuccess();
    if (!result.stderr.trimmed().isEmpty()) {
        throw KIVError(QStringLiteral("PHP reported an extension startup error: ") +
                       lastCharacters(result.stderr, 3'000));
    }
    co_return readChildOutputJson(
        result.stdout.toUtf8(), QStringLiteral("PHP"), [](const nlohmann::json &json) {
            std::map<QString, QString> loaded;
            // PHP encodes an empty list as an array; a build always has some modules, but stay exact.
            if (json.is_array() && json.empty()) {
                return loaded;
            }
            for (const auto &[name, version] : json.get<std::map<std::string, std::string>>()) {
                loaded[QString::fromStdString(name).toLower()] = QString::fromStdString(version);
            }
            return loaded;
        });
}

std::vector<PHPManagedExtension> PHPExtensionManager::records(const PHPConfigurationProfile &profile)
{
    const QByteArray bytes = PHPConfiguration::boundedData(recordsPath(profile));
    return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd())
        .get<std::vector<PHPManagedExtension>>();
}

std::map<QString, QString> PHPExtensionManager::versions(const PHPConfigurationProfile &profile)
{
    const QString path = versionsPath(profile);
    if (!entryExists(path)) {
        return {};
    }
    const QByteArray bytes = PHPConfiguration::boundedData(path);
    std::map<QString, QString> remembered;
    for (const auto &[id, version] : nlohmann::json::parse(bytes.constBegin(), bytes.constEnd())
                                         .get<std::map<std::string, std::string>>()) {
        remembered[QString::fromStdString(id)] = QString::fromStdString(version);
    }
    return remembered;
}

void PHPExtensionManager::save(const std::vector<PHPManagedExtension> &records,
                               const std::map<QString, QString> &versions,
                               const PHPConfigurationProfile &profile)
{
    const PHPProfileSnapshot before = PHPProfileSnapshot::record(profile.directory);
    try {
        PHPConfiguration::writePrivate(QByteArray::fromStdString(nlohmann::json(records).dump()),
                                       recordsPath(profile));
        nlohmann::json versionsJson = nlohmann::json::object();
        for (const auto &[id, version] : versions) {
            versionsJson[id.toStdString()] = version;
        }
        PHPConfiguration::writePrivate(QByteArray::fromStdString(versionsJson.dump()), versionsPath(profile));
    } catch (...) {
        try {
            before.restore(PHPProfileSnapshot::record(profile.directory));
        } catch (const std::exception &) {
            // The write's own failure is what the caller must see.
        }
        throw;
    }
}

bool PHPExtensionManager::owns(const QString &modulePath, const PHPConfigurationProfile &profile)
{
    static const QRegularExpression digestFolder(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    const QString cache = standardizedPath(profile.directory + QStringLiteral("/modules"));
    const QString path = standardizedPath(modulePath);
    if (!path.startsWith(cache + QLatin1Char('/')) || canonicalPath(path) != path) {
        return false;
    }
    const QStringList pieces = path.sliced(cache.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.size() == 2 && digestFolder.match(pieces[0]).hasMatch() &&
           pieces[1].endsWith(QLatin1String(".so")) && pieces[1].size() > 3;
}

std::set<QString>
PHPExtensionManager::bundledDefaultIDs(const RuntimeInstallation &runtime,
                                       const PHPConfigurationProfile &profile,
                                       const std::vector<PHPManagedExtension> &records) const
{
    QString runtimeFolder;
    try {
        runtimeFolder = ManagedPHPExtensionSupport::ownedDirectory(runtime, m_root);
    } catch (const std::exception &) {
        return {};
    }
    std::vector<ManagedPHPKit::Receipt> receipts;
    // The engine folder and the recovery folders that hold the runtime's earlier engines.
    const QStringList folders = QStringList{runtimeFolder + QStringLiteral("/bin")} +
                                ManagedPHPExtensionSupport::recoveryEngineFolders(runtimeFolder);
    for (const QString &folder : folders) {
        const QString path = folder + QStringLiteral("/marlo-extensions.json");
        if (!isRegularFile(path)) {
            continue;
        }
        try {
            ManagedPHPKit::Receipt receipt =
                ManagedPHPKit::decodeReceipt(RuntimeProject::read(path, largestKitReceipt));
            if (receipt.version == runtime.version) {
                receipts.push_back(std::move(receipt));
            }
        } catch (const std::exception &) {
        }
    }
    std::set<QString> ids;
    for (const PHPManagedExtension &record : records) {
        if ((record.name != QLatin1String("intl") && record.name != QLatin1String("sodium")) ||
            !owns(record.path, profile)) {
            continue;
        }
        const QString digest = lastPathComponent(parentPath(standardizedPath(record.path)));
        const QString kitFile = QStringLiteral("modules/") + record.name + QStringLiteral(".so");
        for (const ManagedPHPKit::Receipt &receipt : receipts) {
            const auto file = receipt.files.find(kitFile);
            if (file != receipt.files.end() && file->second == digest) {
                ids.insert(record.id);
                break;
            }
        }
    }
    return ids;
}

QCoro::Task<> PHPExtensionManager::refresh(RuntimeInstallation runtime, CancellationToken cancel)
{
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    const std::map<QString, QString> active = co_await modules(runtime, profile.environment(), false, cancel);
    const std::map<QString, QString> builtIn = co_await modules(runtime, {}, true, cancel);
    const std::vector<PHPManagedExtension> stored = records(profile);
    const std::map<QString, QString> remembered = versions(profile);
    const std::set<QString> defaults = bundledDefaultIDs(runtime, profile, stored);

    std::vector<PHPExtensionInfo> entries;
    std::set<QString> listedKeys;
    for (const PHPManagedExtension &record : stored) {
        const QString key = moduleKey(record.name);
        const auto loaded = active.find(key);
        std::optional<QString> version;
        if (loaded != active.end()) {
            version = loaded->second;
        } else if (const auto known = remembered.find(record.id); known != remembered.end()) {
            version = known->second;
        }
        entries.push_back({
            .id = record.id,
            .name = record.name,
            .version = version,
            .isEnabled = loaded != active.end(),
            .isBuiltIn = false,
            .path = record.path,
            .canRemove = owns(record.path, profile) && !defaults.contains(record.id),
        });
        listedKeys.insert(key);
    }
    for (const auto &[key, version] : builtIn) {
        if (listedKeys.contains(key)) {
            continue;
        }
        entries.push_back({.id = QStringLiteral("builtin-") + key,
                           .name = key,
                           .version = version,
                           .isEnabled = true,
                           .isBuiltIn = true});
    }
    for (const PHPExtensionInfo &entry : entries) {
        listedKeys.insert(moduleKey(entry.name));
    }
    for (const auto &[key, version] : active) {
        if (listedKeys.contains(key)) {
            continue;
        }
        entries.push_back(
            {.id = QStringLiteral("external-") + key, .name = key, .version = version, .isEnabled = true});
    }
    cancel.throwIfCancelled();

    const FileNameOrder order;
    std::stable_sort(
        entries.begin(), entries.end(),
        [&order](const PHPExtensionInfo &a, const PHPExtensionInfo &b) { return order(a.name, b.name); });
    if (entries != m_extensions) {
        m_extensions = std::move(entries);
        Q_EMIT changed();
    }
}

int PHPExtensionManager::buildJobCount(int processors)
{
    return std::clamp(processors, 1, 4);
}

bool PHPExtensionManager::isUnsafeArchivePath(QStringView line)
{
    if (line.startsWith(QLatin1Char('/'))) {
        return true;
    }
    for (QStringView piece : line.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

} // namespace kiv
