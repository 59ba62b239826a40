#pragma once

#include <optional>

#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/views/debugger/DebuggerPageContext.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace kiv {

class ErrorLine;
class InspectorSPX;
class KIVCard;
class PHPExtensionPage;
class SPXDashboardWebView;
class StatusBadge;

/// The SPX profiler page: SPX for a PHP runtime (install, import, remove, the upstream release)
/// and for one PHP site (enable, capture a request, its captures, its dashboard shown inside the
/// page). Everything durable is the SPX manager's and the site manager's; the page keeps what is
/// chosen and the last failure.
class SPXView final : public QWidget
{
    Q_OBJECT
public:
    explicit SPXView(DebuggerPageContext context, QWidget *parent = nullptr);
    ~SPXView() override;

    /// The site picked, else the sites page's selection, else the first PHP site.
    std::optional<Site> site() const;
    /// The runtime picked, else the one the site resolves to, else the default PHP.
    std::optional<RuntimeInstallation> runtime() const;
    const std::optional<QString> &error() const;
    bool isUpdating() const { return m_isUpdating; }
    /// An install or import runs, here or elsewhere, or another runtime operation does.
    bool isInstalling() const;
    /// Whether a PHP site has SPX switched on with the runtime's extension.
    bool extensionIsInUse(const RuntimeInstallation &runtime) const;
    SPXDashboardWebView *dashboard() const { return m_dashboard; }

    QCoro::Task<> setEnabled(bool enabled, Site site, RuntimeInstallation runtime);
    QCoro::Task<> openDashboard(RuntimeInstallation runtime, Site site);
    QCoro::Task<> checkForUpdates();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    InspectorSPX &spx() const;
    void refresh();
    void refreshRuntime(const std::optional<RuntimeInstallation> &runtime);
    void refreshSite(const std::optional<Site> &site, const std::optional<RuntimeInstallation> &runtime);
    void refreshDashboard();
    KIVCard *makeRuntimeCard(QWidget *parent);
    KIVCard *makeSiteCard(QWidget *parent);

    void install(const RuntimeInstallation &runtime);
    void chooseExtension(const RuntimeInstallation &runtime);
    void chooseAssets(const RuntimeInstallation &runtime, const QString &module);
    void remove(const RuntimeInstallation &runtime);
    void captureRequest(const Site &site);
    void showCaptures(const Site &site);
    QCoro::Task<> removeExtension(RuntimeInstallation runtime);

    DebuggerPageContext m_context;
    /// The frame, the site and runtime picked, the extension's controls and the last failure.
    PHPExtensionPage *m_page = nullptr;
    bool m_isUpdating = false;
    bool m_isCheckingUpdates = false;

    ErrorLine *m_refusal = nullptr; ///< why the site's switch is off
    QWidget *m_runtimeBlock = nullptr;
    QLabel *m_installStatus = nullptr;
    QLabel *m_supportNote = nullptr;

    QLabel *m_noSiteText = nullptr;
    QWidget *m_siteBlock = nullptr;
    QComboBox *m_sitePicker = nullptr;
    StatusBadge *m_badge = nullptr;
    QPushButton *m_enableButton = nullptr;
    QPushButton *m_captureButton = nullptr;
    QWidget *m_xdebugHint = nullptr;
    QPushButton *m_openDashboard = nullptr;
    QPushButton *m_showCaptures = nullptr;
    QPushButton *m_closeDashboard = nullptr;

    KIVCard *m_dashboardCard = nullptr;
    SPXDashboardWebView *m_dashboard = nullptr;
};

} // namespace kiv
