// Installing extensions from a managed runtime's kit, and the default extensions.
#include "core/php/PHPExtensionManager.h"

#include <QPointer>

#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/php/ManagedPHPExtensionSupport.h"

namespace kiv {

namespace {

const QStringList defaultExtensions{QStringLiteral("intl"), QStringLiteral("sodium")};

} // namespace

QCoro::Task<> PHPExtensionManager::install(QString name, RuntimeInstallation runtime,
                                           CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    if (!defaultExtensions.contains(name) || runtime.family != RuntimeFamily::php) {
        throw KIVError(QStringLiteral("Choose an available PHP extension to download."));
    }
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    begin(profile, QStringLiteral("Preparing ") + name + QStringLiteral("…"));
    QString moduleFile;
    std::exception_ptr failure;
    try {
        moduleFile = co_await prepareKitModule(name, runtime, profile, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    finish(profile);
    if (failure) {
        std::rethrow_exception(failure);
    }
    const PHPExtensionInfo imported = co_await importExtension(moduleFile, runtime, true, cancel);
    co_await setEnabled(true, imported.id, runtime, cancel);
}

QCoro::Task<QString> PHPExtensionManager::prepareKitModule(QString name, RuntimeInstallation runtime,
                                                           [[maybe_unused]] PHPConfigurationProfile profile,
                                                           CancellationToken cancel)
{
    const std::map<QString, QString> builtIn = co_await modules(runtime, {}, true, cancel);
    if (builtIn.contains(name)) {
        throw KIVError(name + QStringLiteral(" is already built into this PHP runtime."));
    }
    // The kit's progress replaces the operation text while this manager still exists.
    QPointer<PHPExtensionManager> self(this);
    ManagedPHPExtensionSupport::Progress progress = [self](const QString &text) {
        if (self) {
            self->updateProgress(text);
        }
    };
    const ManagedPHPExtensionSupport::PreparedPHPExtensions prepared =
        co_await ManagedPHPExtensionSupport::prepare(runtime, m_root, std::nullopt, m_kitSources,
                                                     std::move(progress), cancel);
    const auto module = prepared.modules.find(name);
    if (module == prepared.modules.end()) {
        throw KIVError(QStringLiteral("The PHP extension download did not contain ") + name +
                       QLatin1Char('.'));
    }
    cancel.throwIfCancelled();
    co_return module->second;
}

QCoro::Task<> PHPExtensionManager::enableBundledDefaults(RuntimeInstallation runtime,
                                                         CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    cancel.throwIfCancelled();
    if (runtime.family != RuntimeFamily::php || !runtime.isManaged()) {
        co_return;
    }
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    std::set<QString> recorded;
    for (const PHPManagedExtension &record : records(profile)) {
        recorded.insert(record.name.toLower());
    }
    if (recorded.contains(QStringLiteral("intl")) && recorded.contains(QStringLiteral("sodium"))) {
        co_return;
    }
    const std::map<QString, QString> builtIn = co_await modules(runtime, {}, true, cancel);
    const std::map<QString, QString> active = co_await modules(runtime, profile.environment(), false, cancel);
    for (const QString &name : defaultExtensions) {
        if (recorded.contains(name) || builtIn.contains(name) || active.contains(name)) {
            continue;
        }
        cancel.throwIfCancelled();
        co_await install(name, runtime, cancel);
    }
}

} // namespace kiv
