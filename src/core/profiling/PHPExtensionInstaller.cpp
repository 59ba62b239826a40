#include "core/profiling/PHPExtensionInstaller.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/profiling/InspectorExtensionFiles.h"
#include "core/profiling/InspectorRuntimeKey.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

struct stat statusOf(const QString &path, bool followLinks)
{
    struct stat status = {};
    const QByteArray native = QFile::encodeName(path);
    if ((followLinks ? ::stat(native.constData(), &status) : ::lstat(native.constData(), &status)) != 0) {
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    }
    return status;
}

/// Refuses a staged asset copy with a link anywhere in it or more bytes than the limit.
void validateAssets(const QString &folder, const PHPExtensionInstaller::Assets &assets)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(fsPath(folder), error);
    if (error) {
        return; // nothing to walk: the copy holds nothing that could be refused
    }
    std::uintmax_t total = 0;
    for (const std::filesystem::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) {
            throw std::system_error(error, folder.toStdString());
        }
        const std::filesystem::directory_entry &entry = *walk;
        if (entry.is_symlink()) {
            throw KIVError(assets.linkRefused);
        }
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
        if (total > assets.largest) {
            throw KIVError(assets.tooLarge);
        }
    }
    if (error) {
        throw std::system_error(error, folder.toStdString());
    }
}

} // namespace

PHPExtensionInstaller::PHPExtensionInstaller(QObject *owner, DataRoot root, InspectorKitPreparer prepareKit,
                                             Configuration configuration, std::function<void()> changed)
    : m_owner(owner)
    , m_root(std::move(root))
    , m_prepareKit(std::move(prepareKit))
    , m_configuration(std::move(configuration))
    , m_state(std::move(changed))
{}

QString PHPExtensionInstaller::extensionURL(const RuntimeInstallation &runtime) const
{
    return m_root.file(m_configuration.folder + u'/' + inspectorRuntimeKey(runtime) + u'/' +
                       m_configuration.module + QStringLiteral(".so"));
}

std::optional<QString> PHPExtensionInstaller::installedExtension(const RuntimeInstallation &runtime) const
{
    const QString path = extensionURL(runtime);
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    if (const std::optional<Assets> &assets = m_configuration.assets;
        assets &&
        !QFileInfo::exists(QFileInfo(path).path() + u'/' + assets->folderName + u'/' + assets->indexFile)) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> PHPExtensionInstaller::installedVersion(const RuntimeInstallation &runtime) const
{
    return InspectorExtensionFiles::readVersion(QFileInfo(extensionURL(runtime)).path() +
                                                QStringLiteral("/version.txt"));
}

bool PHPExtensionInstaller::isAcceptable(const QString &module, const QString &assets) const
{
    if (!m_configuration.assets) {
        return InspectorExtensionFiles::isAcceptableModule(module);
    }
    // The asset folder is looked at first: a missing one is the platform's error, whatever the module.
    const struct stat assetStatus = statusOf(assets, false);
    return InspectorExtensionFiles::isAcceptableModule(module) && S_ISDIR(assetStatus.st_mode) &&
           QFileInfo(assets + u'/' + m_configuration.assets->indexFile).isFile();
}

QCoro::Task<QString> PHPExtensionInstaller::install(RuntimeInstallation runtime, CancellationToken cancel)
{
    if (m_configuration.refusesCancelledStart) {
        cancel.throwIfCancelled();
    }
    if (m_state.isInstalling()) {
        throw KIVError(m_configuration.busy);
    }
    if (!m_configuration.supports(runtime)) {
        throw KIVError(m_configuration.unsupported);
    }
    std::function<QCoro::Task<QString>()> steps = [this, runtime, cancel] {
        return installSteps(runtime, cancel);
    };
    QCoro::Task<QString> installing = watched(std::move(steps), runtime.version, cancel);
    co_return co_await std::move(installing);
}

QCoro::Task<QString> PHPExtensionInstaller::importWatched(QString module, QString assets,
                                                          RuntimeInstallation runtime,
                                                          CancellationToken cancel)
{
    if (m_state.isInstalling()) {
        throw KIVError(m_configuration.busy);
    }
    if (!isAcceptable(module, assets)) {
        throw KIVError(m_configuration.refusedFiles);
    }
    // An import is watched and cancelled like an install: the pages show one progress for both.
    std::function<QCoro::Task<QString>()> steps = [this, module, assets, runtime, cancel] {
        return import(module, assets, runtime, cancel);
    };
    QCoro::Task<QString> importing = watched(std::move(steps), runtime.version, cancel);
    co_return co_await std::move(importing);
}

QCoro::Task<QString> PHPExtensionInstaller::watched(std::function<QCoro::Task<QString>()> steps,
                                                    QString version, CancellationToken cancel)
{
    QCoro::Task<QString> running = m_state.run(m_owner, std::move(steps), m_configuration.ready.arg(version),
                                               m_configuration.failed, cancel);
    co_return co_await std::move(running);
}

QCoro::Task<QString> PHPExtensionInstaller::installSteps(RuntimeInstallation runtime,
                                                         CancellationToken cancel)
{
    if (!runtime.isManaged()) {
        throw KIVError(m_configuration.unmanaged);
    }
    if (!m_prepareKit) {
        throw KIVError(m_configuration.missingFromKit);
    }
    // The owner may go while the kit is prepared; this installer goes with it.
    const QPointer<QObject> owner = m_owner;
    std::function<void(const QString &)> progress = [this, owner](const QString &text) {
        if (owner) {
            m_state.setProgress(text);
        }
    };
    // The kit preparation finds the owned folder and holds the runtime's preparation gate for
    // exactly as long as it runs, whatever its outcome.
    QCoro::Task<InspectorExtensionKit> preparing = m_prepareKit(runtime, std::move(progress), cancel);
    const InspectorExtensionKit prepared = co_await std::move(preparing);
    if (!owner) {
        throw CancellationError();
    }
    const auto module = prepared.modules.find(m_configuration.module);
    if (module == prepared.modules.end()) {
        throw KIVError(m_configuration.missingFromKit);
    }
    const QString assets = m_configuration.assets ? prepared.spxAssets : QString();
    QCoro::Task<QString> importing = import(module->second, assets, runtime, cancel);
    co_return co_await std::move(importing);
}

QCoro::Task<QString> PHPExtensionInstaller::import(QString module, QString assets,
                                                   RuntimeInstallation runtime, CancellationToken cancel)
{
    if (m_configuration.refusesCancelledStart) {
        cancel.throwIfCancelled();
    }
    if (!isAcceptable(module, assets)) {
        throw KIVError(m_configuration.refusedFiles);
    }
    // "-n" keeps every php.ini away from the test, so only the chosen file is loaded.
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-d"),
                                m_configuration.loadDirective + u'=' + module, QStringLiteral("-r"),
                                m_configuration.versionScript};
    // Copies, so that the answer is judged even when the owner went meanwhile.
    const std::function<bool(const QString &)> isLoadedVersion = m_configuration.isLoadedVersion;
    const QString unloadable = m_configuration.unloadable;
    const QPointer<QObject> owner = m_owner;
    QCoro::Task<QString> probing = InspectorExtensionFiles::reportedVersion(
        runtime.executablePath, arguments, m_configuration.probeEnvironment, cancel);
    const QString reported = co_await std::move(probing);
    if (!isLoadedVersion(reported)) {
        throw KIVError(unloadable);
    }
    cancel.throwIfCancelled();
    if (!owner) {
        throw CancellationError();
    }
    const QString destination = extensionURL(runtime);
    const QString folder = QFileInfo(destination).path();
    KIVPaths::ensureDirectory(folder);
    if (m_configuration.assets) {
        placeAssets(assets, folder);
    }
    InspectorExtensionFiles::placeModule(module, destination);
    InspectorExtensionFiles::writeVersion(folder + QStringLiteral("/version.txt"), reported);
    m_state.recordInstallationChange();
    co_return destination;
}

/// Copies the assets into a staging folder, validates the copy and puts it in place; the staging
/// folder is gone afterwards whatever happened.
void PHPExtensionInstaller::placeAssets(const QString &assets, const QString &folder) const
{
    const QString staging =
        folder + QStringLiteral("/.assets-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        // Links are copied as links, so that the check below sees them instead of their targets.
        std::filesystem::copy(fsPath(assets), fsPath(staging),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        validateAssets(staging, *m_configuration.assets);
        const QString placed = folder + u'/' + m_configuration.assets->folderName;
        InspectorExtensionFiles::removeFolder(placed);
        std::filesystem::rename(fsPath(staging), fsPath(placed));
    } catch (...) {
        try {
            InspectorExtensionFiles::removeFolder(staging);
        } catch (...) {
            // The staging folder's name is unique; a leftover harms nothing.
        }
        throw;
    }
}

void PHPExtensionInstaller::remove(const RuntimeInstallation &runtime,
                                   const std::function<void()> &beforeRemoving)
{
    if (m_state.isInstalling()) {
        throw KIVError(m_configuration.removeWhileBusy);
    }
    if (beforeRemoving) {
        beforeRemoving();
    }
    InspectorExtensionFiles::removeFolder(QFileInfo(extensionURL(runtime)).path());
    m_state.recordInstallationChange();
}

} // namespace kiv
