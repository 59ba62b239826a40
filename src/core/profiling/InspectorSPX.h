#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/profiling/InspectorExtensionKit.h"
#include "core/profiling/PHPExtensionInstaller.h"

namespace kiv {

class SiteOwnedProcess;
struct RuntimeInstallation;
struct Site;

/// Where the SPX manager gets the extension kits and the upstream release information from.
struct InspectorSPXSources
{
    InspectorKitPreparer prepareKit; ///< none: no kit can be prepared
    /// The https address of the upstream project's latest-release description (a JSON object
    /// with "tag_name"); empty: every update check fails.
    QUrl releaseURL;
    std::optional<NetworkSessionConfiguration> session; ///< none: a fresh session per check
};

/// The SPX profiler. Per PHP runtime it keeps one installed copy of the extension with its web
/// interface under `profiling/spx/extensions/<runtime key>/`, installed from the runtime's kit or
/// imported. Per site it keeps a private key and a capture folder under
/// `profiling/spx/sites/<site>/`, from which come the PHP options that load SPX for the site, its
/// capture link and its loopback dashboard. Lives on the main thread; `changed()` follows every
/// real change of the published state.
class InspectorSPX final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InspectorSPX)
public:
    /// The release the extension kits carry.
    static inline const QString version = QStringLiteral("0.4.22");
    /// The upstream revision and archive digest the release build fetches and checks. Pinned when
    /// the release build first imports the archive; until then they match nothing, so the build
    /// refuses rather than trusting an unchecked download.
    static inline const QString sourceCommit = QString(40, u'0');
    static inline const QString archiveSHA256 = QString(64, u'0');

    explicit InspectorSPX(DataRoot root, InspectorSPXSources sources = {}, QObject *parent = nullptr);
    ~InspectorSPX() override;

    bool isInstalling() const { return m_installer.state().isInstalling(); }
    const QString &progress() const { return m_installer.state().progress(); }
    /// The last installation failure, or how the dashboard server ended.
    const std::optional<QString> &error() const { return m_installer.state().error(); }
    const std::optional<QString> &latestRelease() const { return m_latestRelease; }
    std::uint64_t installationRevision() const { return m_installer.state().installationRevision(); }
    const std::optional<QUrl> &dashboardURL() const { return m_dashboardURL; }
    const std::optional<QUuid> &dashboardSiteID() const { return m_dashboardSiteID; }

    /// `<root>/profiling/spx/extensions/<runtime key>/spx.so`, whether or not it exists.
    QString extensionURL(const RuntimeInstallation &runtime) const;
    /// `extensionURL` when both it and `web-ui/index.html` beside it exist.
    std::optional<QString> installedExtension(const RuntimeInstallation &runtime) const;
    /// The version recorded at the import; none when unreadable.
    std::optional<QString> installedVersion(const RuntimeInstallation &runtime) const;
    /// Why SPX cannot be had for `runtime`, as the page says it: a PHP line SPX does not
    /// support, or a managed build whose profile has no SPX (Debian's PHP); none for PHP 8.2 to
    /// 8.5 otherwise.
    static std::optional<QString> unavailableReason(const RuntimeInstallation &runtime);
    static bool supports(const RuntimeInstallation &runtime) { return !unavailableReason(runtime); }

    /// Installs SPX from the managed runtime's kit. Throws KIVError "SPX is already being
    /// installed.", "No compatible bundled SPX release is available for this PHP version.",
    /// "Choose a KIV PHP download to install SPX in one click, or import an extension for this
    /// external runtime.", "The PHP download is missing SPX.", the kit's and the import's
    /// failures, and CancellationError; from the third on, the failure is also in `error`.
    QCoro::Task<QString> install(RuntimeInstallation runtime, CancellationToken cancel = {});
    /// Proves the runtime loads `module` as SPX, then copies the assets (checked: no links, at
    /// most 31,999,999 bytes) and the module in; `isInstalling`, `progress` and `error` follow it as
    /// they follow `install`. Throws KIVError "SPX is already being installed.", "Choose an SPX .so
    /// extension and its matching web-ui asset folder.", "The SPX extension cannot load in the selected PHP
    /// runtime. Check its architecture and PHP version.", "SPX UI assets must not contain
    /// symbolic links.", "SPX UI assets exceed the size limit.", the test run's and the file
    /// system's failures, and CancellationError.
    QCoro::Task<QString> importExtension(QString module, QString assets, RuntimeInstallation runtime,
                                         CancellationToken cancel = {});
    /// Stops the dashboard and deletes the runtime's SPX folder. Throws KIVError "Wait for the SPX
    /// installation to finish." and the platform's error.
    void remove(const RuntimeInstallation &runtime);
    /// Reads the newest upstream release into `latestRelease`. Throws KIVError "SPX’s upstream
    /// release information could not be read.", the JSON reader's and the network's errors.
    QCoro::Task<> checkForUpdates(CancellationToken cancel = {});
    /// The release a latest-release description names ("v0.4.23" gives "0.4.23"); none when
    /// its "tag_name" is not "v" and three numbers. Throws the JSON reader's error.
    static std::optional<QString> releaseOf(const QByteArray &description);

    /// `profiling/spx/sites/<site>/data`, where SPX writes the site's captures.
    static QString dataDirectory(const DataRoot &root, const QUuid &site);

    /// The sixteen PHP command-line texts ("-d" and a setting, eight times) that load SPX for
    /// the site: the extension, its data folder, the web interface with the site's key, loopback
    /// only, its asset folder, no output compression. Creates the data folder and, on first use,
    /// the site's key (0600). Throws KIVError "Use an SPX extension installed or imported into
    /// KIV." for an extension outside KIV's folder or not named spx.so, "The SPX dashboard assets
    /// are missing or were moved. Reinstall SPX." when `web-ui` beside it is missing or leads
    /// elsewhere, "This site's private SPX key is invalid." for a damaged key, and the file
    /// system's errors.
    static QStringList webArguments(const DataRoot &root, const QUuid &site, const QString &extensionPath);

    /// The site's loopback address with SPX_ENABLED=1 and the site's SPX_KEY: a request to it is
    /// profiled. Throws the key's failures.
    QUrl captureURL(const Site &site) const;

    /// Serves SPX's web interface for the site with the runtime's PHP on a free loopback port
    /// from 39000 to 39999, waits until it answers and publishes it; a running dashboard of the
    /// same site is reused. Throws KIVError "Install SPX for this PHP runtime first.", "No
    /// loopback port is available for the SPX dashboard.", "SPX's local dashboard could not
    /// start.", "SPX's local dashboard did not become ready.", the options' and the file
    /// system's failures, and CancellationError.
    QCoro::Task<QUrl> startDashboard(RuntimeInstallation runtime, QUuid site, CancellationToken cancel = {});
    /// Stops the dashboard server, if any, and clears its address and site; `error` stays.
    void stopDashboard();

Q_SIGNALS:
    void changed();

private:
    /// The site's key: read back when stored, else made from two random UUIDs and stored.
    static QString key(const DataRoot &root, const QUuid &site);

    QCoro::Task<QUrl> runDashboard(RuntimeInstallation runtime, QUuid site, QString extension,
                                   CancellationToken cancel);
    void setDashboard(const std::optional<QUrl> &url, const std::optional<QUuid> &site);

    DataRoot m_root;
    InspectorSPXSources m_sources;
    PHPExtensionInstaller m_installer;
    std::optional<QString> m_latestRelease;
    std::optional<QUrl> m_dashboardURL;
    std::optional<QUuid> m_dashboardSiteID;
    std::unique_ptr<SiteOwnedProcess> m_dashboard;
    QUuid m_dashboardGeneration = QUuid::createUuid();
};

} // namespace kiv
