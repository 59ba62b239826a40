#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/views/debugger/DebuggerPageContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class BackgroundTask;
class BusyLine;
class DebuggerPageTargets;
class ErrorLine;
class InspectorSPX;
class KIVCard;
class PhpTargetPicker;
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
    const std::optional<QString> &error() const { return m_error; }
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
    void setError(const std::optional<QString> &error);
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
    QCoro::Task<> runInstallation(RunStep work, RuntimeInstallation runtime, CancellationToken cancel);
    QCoro::Task<> removeExtension(RuntimeInstallation runtime);

    DebuggerPageContext m_context;
    /// The site and runtime the user picked, and the pickers that show them.
    PhpTargetPicker *m_targets = nullptr;
    std::unique_ptr<DebuggerPageTargets> m_pageTargets;
    std::optional<QString> m_error;
    bool m_isUpdating = false;
    bool m_isCheckingUpdates = false;
    std::unique_ptr<BackgroundTask> m_installationTask;

    ErrorLine *m_errorLine = nullptr;
    ErrorLine *m_refusal = nullptr; ///< why the site's switch is off
    QComboBox *m_runtimePicker = nullptr;
    QWidget *m_runtimeBlock = nullptr;
    QLabel *m_installStatus = nullptr;
    QPushButton *m_installButton = nullptr;
    QToolButton *m_manageButton = nullptr;
    QAction *m_importAction = nullptr;
    QAction *m_checkAction = nullptr;
    QAction *m_removeSeparator = nullptr;
    QAction *m_removeAction = nullptr;
    QLabel *m_inUseNote = nullptr;
    QLabel *m_latestLine = nullptr;
    BusyLine *m_progress = nullptr;
    QLabel *m_supportNote = nullptr;
    QLabel *m_sourceNote = nullptr;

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
