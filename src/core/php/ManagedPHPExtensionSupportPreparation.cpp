// Preparing a managed runtime's extension kit: one preparation per runtime folder at a time.
#include "core/php/ManagedPHPExtensionSupport.h"

#include <mutex>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/packages/php/ManagedPHPExtensionBundle.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv::ManagedPHPExtensionSupport {

namespace {

/// The runtime folders whose kit is being prepared in this process.
class PreparationGate
{
public:
    static PreparationGate &shared()
    {
        static PreparationGate gate;
        return gate;
    }

    /// Holds the folder until the reservation goes away.
    class Reservation
    {
    public:
        explicit Reservation(QString folder)
            : m_folder(std::move(folder))
        {
            PreparationGate &gate = shared();
            const std::scoped_lock lock(gate.m_mutex);
            if (!gate.m_active.insert(m_folder).second) {
                throw KIVError(
                    QStringLiteral("Extensions are already being prepared for this PHP version. Wait for "
                                   "that installation to finish."));
            }
        }
        ~Reservation()
        {
            PreparationGate &gate = shared();
            const std::scoped_lock lock(gate.m_mutex);
            gate.m_active.erase(m_folder);
        }
        Reservation(const Reservation &) = delete;
        Reservation &operator=(const Reservation &) = delete;

    private:
        QString m_folder;
    };

private:
    std::mutex m_mutex;
    std::set<QString> m_active;
};

void report(const Progress &progress, const QString &text)
{
    if (progress) {
        progress(text);
    }
}

QCoro::Task<PreparedPHPExtensions> prepareOwned(RuntimeInstallation runtime, QString runtimeDirectory,
                                                DataRoot root, std::optional<QString> expectedPackageID,
                                                ManagedPHPInstaller::Sources sources, Progress progress,
                                                CancellationToken cancel)
{
    cancel.throwIfCancelled();
    const PrebuiltPHPDownload::Kit kit = co_await ManagedPHPInstaller::obtainKit(
        runtime.version, root.path(), expectedPackageID, sources, progress, cancel);

    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto verifying = [kit = kit.directory, runtime] { return verifyReceipt(kit, runtime); };
    const ManagedPHPKit::Receipt receipt = co_await runInBackground(std::move(verifying));

    const PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::buildOf(kit.package.runtimeProfile);
    const std::set<QString> leftOut = PHPReleaseCompatibility::leftOutModules(kit.package.runtimeProfile);
    std::map<QString, QString> modules;
    for (const auto &[name, moduleVersion] :
         PHPReleaseCompatibility::moduleVersions(runtime.version, build, leftOut)) {
        modules.emplace(name, kit.directory + QStringLiteral("/modules/") + name + QStringLiteral(".so"));
    }
    const EnvironmentMap environment = ManagedPHPInstaller::probeEnvironment();
    const QString kitBin = kit.directory + QStringLiteral("/bin");
    report(progress, QStringLiteral("Verifying PHP extension support…"));
    co_await ManagedPHPExtensionBundle::validate(
        runtime, kitBin + QStringLiteral("/php"), kitBin + QStringLiteral("/php-fpm"), modules, environment,
        TrustedExtraction::BaselinePolicy::exact, cancel, build, leftOut);
    co_await ManagedPHPKit::verifyFPM(kitBin + QStringLiteral("/php-fpm"), runtime.version, modules,
                                      environment, cancel, build, leftOut);
    cancel.throwIfCancelled();

    const QString engine = runtimeDirectory + QStringLiteral("/bin");
    auto checking = [receipt, engine] { return isActive(receipt, engine); };
    const bool active = co_await runInBackground(std::move(checking));
    if (!active) {
        report(progress, QStringLiteral("Activating PHP extension support…"));
        auto activating = [kitBin, licenses = kit.directory + QStringLiteral("/licenses"), receipt,
                           runtimeDirectory,
                           cancel] { activate(kitBin, licenses, receipt, runtimeDirectory, cancel); };
        co_await runInBackground(std::move(activating));
    }
    co_return PreparedPHPExtensions{
        .modules = std::move(modules),
        .spxAssets = kit.directory + QStringLiteral("/web-ui"),
    };
}

} // namespace

QCoro::Task<PreparedPHPExtensions> prepare(RuntimeInstallation runtime, DataRoot root,
                                           std::optional<QString> expectedPackageID,
                                           ManagedPHPInstaller::Sources sources, Progress progress,
                                           CancellationToken cancel)
{
    const QString runtimeDirectory = ownedDirectory(runtime, root);
    const PreparationGate::Reservation reservation(runtimeDirectory);
    co_return co_await prepareOwned(std::move(runtime), runtimeDirectory, std::move(root),
                                    std::move(expectedPackageID), std::move(sources), std::move(progress),
                                    std::move(cancel));
}

} // namespace kiv::ManagedPHPExtensionSupport
