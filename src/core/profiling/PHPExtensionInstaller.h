#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/profiling/InspectorExtensionKit.h"
#include "core/profiling/InspectorInstallState.h"

namespace kiv {

struct RuntimeInstallation;

/// Installs one PHP extension per runtime into `<root>/<folder>/<runtime key>/<module>.so`, from
/// the managed runtime's kit or from a file the user chose, proving first that the runtime loads
/// it; with an asset folder (a web interface) beside it where the extension needs one. The
/// debugger and profiler managers each hold one, configured with their extension and their
/// sentences; the state it publishes is theirs. Lives on the main thread inside its owner.
class PHPExtensionInstaller
{
public:
    /// The folder of files an extension serves beside its module.
    struct Assets
    {
        QString folderName;     ///< beside the module ("web-ui")
        QString indexFile;      ///< what a chosen folder must hold ("index.html")
        std::uintmax_t largest; ///< the most bytes a copy may hold
        QString linkRefused;    ///< the failure of a copy holding a symbolic link
        QString tooLarge;       ///< the failure of a copy over `largest`
    };

    struct Configuration
    {
        QString folder; ///< under the data root, holding one folder per runtime key
        QString module; ///< the kit's module name, and the installed file's without ".so"
        /// The php.ini directive that loads the module in the test run ("zend_extension").
        QString loadDirective;
        QString versionScript; ///< the test run's code, printing the loaded version or nothing
        EnvironmentMap probeEnvironment;
        std::function<bool(const QString &reported)> isLoadedVersion;
        std::function<bool(const RuntimeInstallation &)> supports;
        std::optional<Assets> assets;
        /// Whether an install or import refuses an already cancelled token before anything else.
        bool refusesCancelledStart = false;

        QString busy;           ///< an install or import while one runs
        QString unsupported;    ///< `supports` refused the runtime
        QString unmanaged;      ///< a one-click install for a runtime KIV does not own
        QString missingFromKit; ///< no kit preparer, or a kit without the module
        QString refusedFiles;   ///< the chosen files are not a module (and its assets)
        QString unloadable;     ///< the runtime does not load the module as expected
        QString removeWhileBusy;
        QString ready;  ///< the progress after success; "%1" is the runtime's version
        QString failed; ///< the progress after failure
    };

    /// `owner` holds this installer and `changed` tells it of every published change.
    PHPExtensionInstaller(QObject *owner, DataRoot root, InspectorKitPreparer prepareKit,
                          Configuration configuration, std::function<void()> changed);

    const InspectorInstallState &state() const { return m_state; }
    InspectorInstallState &state() { return m_state; }

    /// The module's place for `runtime`, whether or not it exists.
    QString extensionURL(const RuntimeInstallation &runtime) const;
    /// `extensionURL` when it exists, with its asset folder's index where there are assets.
    std::optional<QString> installedExtension(const RuntimeInstallation &runtime) const;
    /// The version recorded at the import; none when unreadable.
    std::optional<QString> installedVersion(const RuntimeInstallation &runtime) const;

    /// Installs from the managed runtime's kit with `state` following it. Throws `busy`,
    /// `unsupported`, then (also published as the error) `unmanaged`, `missingFromKit`, the kit's
    /// and the import's failures, and CancellationError.
    QCoro::Task<QString> install(RuntimeInstallation runtime, CancellationToken cancel);
    /// `import` with `state` following it as it follows `install`; throws `busy` first.
    QCoro::Task<QString> importWatched(QString module, QString assets, RuntimeInstallation runtime,
                                       CancellationToken cancel);
    /// Proves that the runtime loads `module`, then copies the assets (checked: no links, at most
    /// `largest` bytes) and the module in. Throws `refusedFiles`, `unloadable`, the asset
    /// failures, the test run's and the file system's failures, and CancellationError.
    QCoro::Task<QString> import(QString module, QString assets, RuntimeInstallation runtime,
                                CancellationToken cancel);
    /// Deletes the runtime's folder after `beforeRemoving`. Throws `removeWhileBusy` and the
    /// platform's error.
    void remove(const RuntimeInstallation &runtime, const std::function<void()> &beforeRemoving = {});

private:
    QCoro::Task<QString> installSteps(RuntimeInstallation runtime, CancellationToken cancel);
    QCoro::Task<QString> watched(std::function<QCoro::Task<QString>()> steps, QString version,
                                 CancellationToken cancel);
    bool isAcceptable(const QString &module, const QString &assets) const;
    void placeAssets(const QString &assets, const QString &folder) const;

    QPointer<QObject> m_owner;
    DataRoot m_root;
    InspectorKitPreparer m_prepareKit;
    Configuration m_configuration;
    InspectorInstallState m_state;
};

} // namespace kiv
