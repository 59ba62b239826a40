#pragma once

#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/profiling/InspectorExtensionKit.h"
#include "core/profiling/PHPExtensionInstaller.h"

namespace kiv {

struct RuntimeInstallation;

/// Where the Xdebug manager gets the extension kits and the upstream release information from.
struct InspectorXdebugSources
{
    InspectorKitPreparer prepareKit; ///< none: no kit can be prepared
    /// The host of PHP's extension library, whose "/rest/r/xdebug/stable.txt" names Xdebug's
    /// latest stable release; empty: every update check refuses.
    QString peclHost;
    std::optional<NetworkSessionConfiguration> session; ///< none: a fresh session per check
};

/// Each PHP runtime's Xdebug: installed from the runtime's extension kit or imported from a file
/// the user chose, into `debug/extensions/<runtime key>/` under the data root. Which sites load
/// it, and how, is the site start's business. Lives on the main thread; `changed()` follows every
/// real change of the published state.
class InspectorXdebug final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InspectorXdebug)
public:
    /// The release the extension kits carry.
    static inline const QString version = QStringLiteral("3.5.3");
    /// SHA-256 of that release's source archive, which the release build checks before it builds.
    /// Pinned when the release build first imports the archive; until then it matches no archive,
    /// so the build refuses rather than trusting an unchecked download.
    static inline const QString archiveSHA256 = QString(64, u'0');

    explicit InspectorXdebug(DataRoot root, InspectorXdebugSources sources = {}, QObject *parent = nullptr);

    bool isInstalling() const { return m_installer.state().isInstalling(); }
    const QString &progress() const { return m_installer.state().progress(); }
    const std::optional<QString> &error() const { return m_installer.state().error(); }
    const std::optional<QString> &latestRelease() const { return m_latestRelease; }
    std::uint64_t installationRevision() const { return m_installer.state().installationRevision(); }

    /// `<root>/debug/extensions/<runtime key>/xdebug.so`, whether or not it exists.
    QString extensionURL(const RuntimeInstallation &runtime) const;
    /// `extensionURL` when a file is there.
    std::optional<QString> installedExtension(const RuntimeInstallation &runtime) const;
    /// The version recorded when the extension was imported; none when unreadable.
    std::optional<QString> installedVersion(const RuntimeInstallation &runtime) const;
    /// PHP 8.1 to 8.6.
    static bool supports(const RuntimeInstallation &runtime);

    /// Installs Xdebug from the managed runtime's extension kit and returns the installed file.
    /// Throws KIVError "An Xdebug installation is already running.", "No compatible bundled
    /// Xdebug release is available for this PHP version.", "Choose a KIV PHP download to install
    /// Xdebug in one click, or import an extension for this external runtime.", "The PHP download
    /// is missing Xdebug.", the kit preparation's and the import's failures, and
    /// CancellationError. From the fourth on, the failure is also published in `error`.
    QCoro::Task<QString> install(RuntimeInstallation runtime, CancellationToken cancel = {});
    /// Proves that the runtime loads `module` as Xdebug 3 and copies it in. Throws KIVError
    /// "Choose a PHP extension file smaller than 64 MB.", "This Xdebug extension could not load in
    /// the selected PHP runtime. Check its PHP version and processor architecture.", the test
    /// run's and the file system's failures, and CancellationError.
    QCoro::Task<QString> importExtension(QString module, RuntimeInstallation runtime,
                                         CancellationToken cancel = {});
    /// Deletes the runtime's Xdebug folder. Throws KIVError "Wait for the Xdebug installation to
    /// finish." and the platform's error.
    void remove(const RuntimeInstallation &runtime);
    /// Reads Xdebug's latest stable release into `latestRelease`. Throws KIVError "PHP downloads
    /// must come from the trusted upstream.", "Xdebug's stable release information could not be
    /// read.", the download's failures and CancellationError.
    QCoro::Task<> checkForUpdates(CancellationToken cancel = {});

    /// Whether `text` (as fetched, untrimmed) names a stable Xdebug 3 release; the trimmed form.
    static std::optional<QString> stableRelease(const QString &text);

Q_SIGNALS:
    void changed();

private:
    InspectorXdebugSources m_sources;
    PHPExtensionInstaller m_installer;
    std::optional<QString> m_latestRelease;
};

} // namespace kiv
