// Importing a module file into a profile's module cache, and removing an imported extension.
#include "core/php/PHPExtensionManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPProfileSnapshot.h"

namespace kiv {

namespace {

constexpr std::int64_t largestModule = 64'000'000;
/// Readable by the PHP programs of any account that runs the profile, writable by no one else.
constexpr mode_t cachedModuleMode = 0644;

const QString couldNotLoad =
    QStringLiteral("This extension could not load in the selected PHP runtime. Check its "
                   "PHP version, dependencies and processor architecture.");

struct stat statusOf(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    return status;
}

/// The module name a file is imported under, or nothing for a name PHP could not carry.
QString moduleNameOf(const QString &path)
{
    const QString file = lastPathComponent(path);
    return file.left(file.size() - 3).toLower();
}

/// Makes the folder and proves that no link leads to it.
void ensureCacheFolder(const QString &folder)
{
    KIVPaths::ensureDirectory(folder);
    if (standardizedPath(folder) != canonicalPath(folder)) {
        throw KIVError(
            QStringLiteral("The PHP module cache was replaced. Restore it before importing extensions."));
    }
}

/// Writes the module into the cache once; a file already there must hold exactly these bytes.
void placeInCache(const QString &path, const QByteArray &bytes)
{
    if (!QFileInfo::exists(path)) {
        FileCommit::writeAtomically(path, bytes, cachedModuleMode);
        return;
    }
    const struct stat status = statusOf(path);
    if (!S_ISREG(status.st_mode) || status.st_size != bytes.size() ||
        BoundedFile::read(path, largestModule) != bytes) {
        throw KIVError(QStringLiteral(
            "A cached PHP extension was modified. Remove the changed cache file before importing it again."));
    }
}

/// Module name to version from the load check's output, or nothing when it is not a JSON object
/// of strings.
std::optional<std::map<QString, QString>> loadedModules(const QString &output)
{
    const QByteArray bytes = output.toUtf8();
    const nlohmann::json json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    std::map<QString, QString> modules;
    for (const auto &[name, version] : json.items()) {
        if (!version.is_string()) {
            return std::nullopt;
        }
        modules.emplace(QString::fromStdString(name), QString::fromStdString(version.get<std::string>()));
    }
    return modules;
}

/// Puts the profile back as `before` recorded it; `after` is the state the change left, or none
/// when the change did not get that far. Every failure of the restore itself is dropped.
void rollBack(const PHPProfileSnapshot &before, const std::optional<PHPProfileSnapshot> &after)
{
    try {
        before.restore(after ? *after : PHPProfileSnapshot::record(before.directory));
    } catch (const std::exception &) {
    }
}

/// The module's name, once the file is an independently installed regular ".so" of at most
/// 64 MB whose name is neither a debugging nor a profiling extension's.
QString importableModuleName(const QString &moduleFile)
{
    static const QRegularExpression validName(QStringLiteral("\\A[a-z][a-z0-9_]{0,63}\\z"));
    const struct stat status = statusOf(moduleFile);
    if (!S_ISREG(status.st_mode) || !moduleFile.endsWith(QLatin1String(".so")) || status.st_size < 0 ||
        status.st_size > largestModule || !PHPManagedExtension::isIndependent(moduleFile)) {
        throw KIVError(QStringLiteral(
            "Choose an independently installed regular PHP extension .so file smaller than 64 MB."));
    }
    const QString name = moduleNameOf(moduleFile);
    if (!validName.match(name).hasMatch() || name == QLatin1String("xdebug") ||
        name == QLatin1String("spx")) {
        throw KIVError(
            QStringLiteral("Import debugging and profiling extensions from the Debug or Profiler settings."));
    }
    return name;
}

/// The managed record an import of `name` replaces; throws when one exists and may not be
/// replaced (not asked to, or not the profile's own copy).
std::optional<PHPManagedExtension> replacedRecord(const std::vector<PHPManagedExtension> &stored,
                                                  const QString &name, bool replacingExisting,
                                                  const PHPConfigurationProfile &profile)
{
    const auto existing =
        std::find_if(stored.begin(), stored.end(),
                     [&name](const PHPManagedExtension &record) { return record.name == name; });
    if (existing == stored.end()) {
        return std::nullopt;
    }
    if (!replacingExisting || !PHPExtensionManager::owns(existing->path, profile)) {
        throw KIVError(QStringLiteral("This PHP runtime already has a managed ") + name +
                       QStringLiteral(" extension. Use its enable control."));
    }
    return *existing;
}

/// Copies the module into the profile's cache, `modules/<digest>/<name>.so`; returns the copy.
QCoro::Task<QString> cacheModule(QString moduleFile, QString name, QString profileDirectory)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto reading = [moduleFile] {
        QByteArray bytes = BoundedFile::read(moduleFile, largestModule);
        QString digest = Sha256::hexDigest(bytes);
        return std::make_pair(std::move(bytes), std::move(digest));
    };
    const auto [bytes, digest] = co_await runInBackground(std::move(reading));
    const QString cache = profileDirectory + QStringLiteral("/modules");
    const QString digestFolder = cache + QLatin1Char('/') + digest;
    ensureCacheFolder(cache);
    ensureCacheFolder(digestFolder);
    const QString cachedModule = digestFolder + QLatin1Char('/') + name + QStringLiteral(".so");
    placeInCache(cachedModule, bytes);
    co_return cachedModule;
}

} // namespace

QCoro::Task<QString> PHPExtensionManager::loadedVersion(QString executable, QString module, QString name,
                                                        CancellationToken cancel)
{
    const QString directive =
        name == QLatin1String("opcache") ? QStringLiteral("zend_extension=") : QStringLiteral("extension=");
    EnvironmentMap environment;
    environment[QStringLiteral("XDEBUG_MODE")] = QStringLiteral("off");
    ProcessRunner::Request loadCheck{
        .executable = executable,
        .arguments = {QStringLiteral("-n"), QStringLiteral("-d"), directive + module, QStringLiteral("-r"),
                      loadedModulesProbe},
        .environment = environment,
        .timeout = 10,
        .outputLimit = 2'000'000,
    };
    const ProcessResult check = co_await ProcessRunner::run(std::move(loadCheck), cancel);
    check.requireSuccess();
    const QString target = moduleKey(name);
    const std::optional<std::map<QString, QString>> loaded = loadedModules(check.stdout);
    if (!check.stderr.trimmed().isEmpty() || !loaded) {
        throw KIVError(couldNotLoad);
    }
    for (const auto &[listed, listedVersion] : *loaded) {
        if (moduleKey(listed) == target) {
            co_return listedVersion;
        }
    }
    throw KIVError(couldNotLoad);
}

QCoro::Task<PHPExtensionInfo> PHPExtensionManager::importExtension(QString moduleFile,
                                                                   RuntimeInstallation runtime,
                                                                   bool replacingExisting,
                                                                   CancellationToken cancel)
{
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    begin(profile, QStringLiteral("Checking extension compatibility…"));
    std::optional<PHPExtensionInfo> imported;
    std::exception_ptr failure;
    try {
        imported = co_await importChecked(moduleFile, runtime, replacingExisting, profile, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    finish(profile);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *imported;
}

QCoro::Task<PHPExtensionInfo>
PHPExtensionManager::importChecked(QString moduleFile, RuntimeInstallation runtime, bool replacingExisting,
                                   PHPConfigurationProfile profile, CancellationToken cancel)
{
    const QString name = importableModuleName(moduleFile);
    std::vector<PHPManagedExtension> stored = records(profile);
    const std::optional<PHPManagedExtension> replaced =
        replacedRecord(stored, name, replacingExisting, profile);
    QCoro::Task<QString> caching = cacheModule(moduleFile, name, profile.directory);
    const QString cachedModule = co_await std::move(caching);
    const bool zend = name == QLatin1String("opcache");
    QCoro::Task<QString> loading = loadedVersion(runtime.executablePath, cachedModule, name, cancel);
    const std::optional<QString> version = co_await std::move(loading);
    cancel.throwIfCancelled();

    const PHPManagedExtension record{
        .id = QStringLiteral("999-") +
              QString::fromLatin1(Sha256::digest(cachedModule.toUtf8()).left(12).toHex()),
        .name = name,
        .path = cachedModule,
        .zend = zend,
        .enabled = false,
    };
    const PHPProfileSnapshot before = PHPProfileSnapshot::record(profile.directory);
    std::map<QString, QString> remembered = versions(profile);
    std::erase_if(stored, [&name](const PHPManagedExtension &other) { return other.name == name; });
    stored.push_back(record);
    if (replaced) {
        remembered.erase(replaced->id);
    }
    remembered[record.id] = *version;

    std::optional<PHPProfileSnapshot> after;
    std::exception_ptr failure;
    try {
        record.writeConfiguration(profile);
        if (replaced && replaced->id != record.id) {
            const QString oldIni =
                profile.extensionsDirectory() + QLatin1Char('/') + replaced->id + QStringLiteral(".ini");
            if (::unlink(QFile::encodeName(oldIni).constData()) != 0 && errno != ENOENT) {
                throwSystemError(errno, oldIni);
            }
        }
        save(stored, remembered, profile);
        after = PHPProfileSnapshot::record(profile.directory);
        co_await refresh(runtime, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rollBack(before, after);
        std::rethrow_exception(failure);
    }
    co_return PHPExtensionInfo{
        .id = record.id,
        .name = name,
        .version = version,
        .isEnabled = false,
        .isBuiltIn = false,
        .path = cachedModule,
        .canRemove = true,
    };
}

QCoro::Task<> PHPExtensionManager::remove(QString extensionID, RuntimeInstallation runtime,
                                          CancellationToken cancel)
{
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    begin(profile, QStringLiteral("Removing extension…"));
    std::exception_ptr failure;
    try {
        co_await removeChecked(extensionID, runtime, profile, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    finish(profile);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> PHPExtensionManager::removeChecked(QString extensionID, RuntimeInstallation runtime,
                                                 PHPConfigurationProfile profile, CancellationToken cancel)
{
    std::vector<PHPManagedExtension> stored = records(profile);
    const auto record =
        std::find_if(stored.begin(), stored.end(),
                     [&extensionID](const PHPManagedExtension &r) { return r.id == extensionID; });
    if (record == stored.end() || !owns(record->path, profile)) {
        throw KIVError(
            QStringLiteral("Only extensions imported or downloaded by KIV can be removed here. Use the "
                           "enable control for externally installed extensions."));
    }
    if (bundledDefaultIDs(runtime, profile, stored).contains(record->id)) {
        throw KIVError(
            record->name +
            QStringLiteral(" is included with KIV PHP. Turn it off with its enable control if you do "
                           "not need it."));
    }
    const QString target = moduleKey(record->name);

    const PHPProfileSnapshot before = PHPProfileSnapshot::record(profile.directory);
    std::map<QString, QString> remembered = versions(profile);
    std::optional<PHPProfileSnapshot> after;
    std::exception_ptr failure;
    try {
        const QString iniPath =
            profile.extensionsDirectory() + QLatin1Char('/') + extensionID + QStringLiteral(".ini");
        // Proves the file is the regular one KIV wrote before it is deleted.
        (void)PHPConfiguration::boundedData(iniPath);
        if (::unlink(QFile::encodeName(iniPath).constData()) != 0) {
            throwSystemError(errno, iniPath);
        }
        std::erase_if(stored, [&extensionID](const PHPManagedExtension &r) { return r.id == extensionID; });
        remembered.erase(extensionID);
        save(stored, remembered, profile);
        after = PHPProfileSnapshot::record(profile.directory);
        const std::map<QString, QString> loaded =
            co_await modules(runtime, profile.environment(), false, cancel);
        if (loaded.contains(target)) {
            throw KIVError(QStringLiteral(
                "Another PHP configuration still loads this extension. Its KIV configuration was restored."));
        }
        cancel.throwIfCancelled();
        co_await refresh(runtime, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rollBack(before, after);
        std::rethrow_exception(failure);
    }
}

} // namespace kiv
