// Enabling and disabling one managed extension of a profile.
#include "core/php/PHPExtensionManager.h"

#include <exception>

#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/php/PHPConfiguration.h"

namespace kiv {

namespace {

/// Puts the ini file's previous bytes back, but only while it still holds what this operation
/// wrote: a file someone else changed meanwhile keeps their contents.
void restoreConfiguration(const QString &path, const QByteArray &previous, const QByteArray &written)
{
    QByteArray current;
    try {
        current = PHPConfiguration::boundedData(path);
    } catch (const std::exception &) {
        return;
    }
    if (current != written) {
        return;
    }
    try {
        PHPConfiguration::writePrivate(previous, path);
    } catch (const std::exception &) {
        // The failure that made us restore is what the caller must see.
    }
}

} // namespace

QCoro::Task<> PHPExtensionManager::setEnabled(bool enabled, QString extensionID, RuntimeInstallation runtime,
                                              CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    begin(profile, enabled ? QStringLiteral("Enabling extension…") : QStringLiteral("Disabling extension…"));
    std::exception_ptr failure;
    try {
        co_await toggle(enabled, extensionID, runtime, profile, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    finish(profile);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> PHPExtensionManager::toggle(bool enabled, QString extensionID, RuntimeInstallation runtime,
                                          PHPConfigurationProfile profile, CancellationToken cancel)
{
    std::vector<PHPManagedExtension> stored = records(profile);
    const auto record =
        std::find_if(stored.begin(), stored.end(),
                     [&extensionID](const PHPManagedExtension &r) { return r.id == extensionID; });
    if (record == stored.end()) {
        throw KIVError(QStringLiteral(
            "This extension is built into PHP or was configured outside KIV's extension controls."));
    }
    if (record->name == QLatin1String("xdebug") || record->name == QLatin1String("spx")) {
        throw KIVError(QStringLiteral("Enable this debugger or profiler for an individual site or command."));
    }
    if (!PHPManagedExtension::isIndependent(record->path)) {
        throw KIVError(QStringLiteral("Use an independently installed PHP extension with KIV."));
    }
    std::map<QString, QString> remembered = versions(profile);
    const QString key = moduleKey(record->name);
    if (!enabled) {
        const std::map<QString, QString> loaded =
            co_await modules(runtime, profile.environment(), false, cancel);
        if (const auto module = loaded.find(key); module != loaded.end()) {
            remembered[record->id] = module->second;
        }
    }

    const QString iniPath =
        profile.extensionsDirectory() + QLatin1Char('/') + record->id + QStringLiteral(".ini");
    const QByteArray previous = PHPConfiguration::boundedData(iniPath);
    record->enabled = enabled;
    record->writeConfiguration(profile);
    const QByteArray written = PHPConfiguration::boundedData(iniPath);

    std::exception_ptr failure;
    try {
        const std::map<QString, QString> loaded =
            co_await modules(runtime, profile.environment(), false, cancel);
        const auto module = loaded.find(key);
        // A PHP that lists no module at all proves nothing, not even that a module is gone.
        const bool applied = !loaded.empty() && (module != loaded.end()) == enabled;
        if (!applied) {
            throw KIVError(QStringLiteral(
                "PHP could not apply this extension change. Its previous configuration was restored."));
        }
        cancel.throwIfCancelled();
        if (PHPConfiguration::boundedData(iniPath) != written) {
            throw KIVError(QStringLiteral(
                "The extension configuration changed while PHP was checking it. Reload before continuing."));
        }
        if (module != loaded.end()) {
            remembered[record->id] = module->second;
        }
        save(stored, remembered, profile);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        restoreConfiguration(iniPath, previous, written);
        std::rethrow_exception(failure);
    }
    co_await refresh(runtime, cancel);
}

} // namespace kiv
