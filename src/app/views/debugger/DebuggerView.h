#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/views/debugger/DebuggerPageContext.h"
#include "app/views/debugger/PHPExtensionPage.h"
#include "core/foundation/CancellationToken.h"
#include "core/profiling/InspectorDebugger.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace kiv {

class BackgroundTask;
class BusyLine;
class DebuggerCapturesCard;
class DetailRow;
class ElidedLabel;
class InspectorXdebug;
class StatusBadge;
class XdebugConfigurationGroup;

/// The Xdebug page: the PHP runtime and the site it works on, Xdebug step debugging and
/// profiling of that site, and the captures of its profiled requests. Site changes go through
/// the site settings' reconfiguration; the page keeps only what is chosen and shown.
class DebuggerView final : public QWidget
{
    Q_OBJECT
public:
    /// The port an IDE's debug listener waits on.
    static constexpr int idePort = 9003;

    explicit DebuggerView(DebuggerPageContext context, QWidget *parent = nullptr);
    ~DebuggerView() override;

    /// The site the page works on: the one picked, else the sites page's selection, else the
    /// first PHP site.
    std::optional<Site> site() const;
    /// The runtime picked, else the one the site resolves to, else the default PHP.
    std::optional<RuntimeInstallation> runtime() const;
    const std::optional<QString> &error() const;
    bool isUpdatingSite() const { return m_isUpdatingSite; }
    InspectorXdebug &xdebug() const { return *m_xdebug; }
    DebuggerCapturesCard *captures() const { return m_captures; }

    /// Changes manual debugging and/or profiling of the site (none: leave as it is).
    QCoro::Task<> setFeature(std::optional<bool> debug, std::optional<bool> profile);
    /// Changes automatic request debugging and/or breakpoint detection of the site.
    QCoro::Task<> setAutomaticDebugging(bool enabled, std::optional<bool> detectBreakpoints);
    /// Opens the site's address with the Xdebug trigger in the browser.
    void openDebugTrigger(const Site &site);
    /// Inspects the effective runtime; only the newest inspection, still for that runtime, is shown.
    QCoro::Task<> inspect(CancellationToken cancel = {});
    const std::optional<InspectorPHPDiagnostics> &diagnostics() const { return m_diagnostics; }
    bool isInspecting() const { return m_isInspecting; }
    /// Whether a PHP site has Xdebug switched on with the effective runtime's extension.
    bool extensionIsInUse() const;
    /// The extension the configuration fragment and the test command name: the runtime's
    /// installed one when the runtime was chosen, then the one last installed or imported; none
    /// once cleared or removed.
    const std::optional<QString> &extensionURL() const { return m_extensionURL; }
    /// Removes the effective runtime's extension, unless a site uses it or an installation or a
    /// runtime operation runs: the menu's disabled state is only a hint of these.
    QCoro::Task<> removeXdebug();

private:
    /// Shows how a check the page runs by itself ended; `shown` is the sentence it showed last.
    void showCheckOutcome(std::optional<QString> &shown, const std::optional<QString> &failure);
    void refresh();
    void refreshDebugging(const std::optional<Site> &site, const std::optional<RuntimeInstallation> &runtime);
    void refreshProfiling(const std::optional<Site> &site, const std::optional<RuntimeInstallation> &runtime);
    bool isBlocked() const;
    QWidget *makeRuntimeCard(QWidget *parent);
    QWidget *makeXdebugCard(QWidget *parent);
    QWidget *makeProfilingCard(QWidget *parent);
    QHBoxLayout *makeCaptureFolderRow(QWidget *parent);
    void connectSiteActions();
    QWidget *makeAutomaticBlock(QWidget *parent);
    QCoro::Task<> applySiteChange(Site expected, Site updated, bool startIfStopped);
    QWidget *makeInstallationBlock(QWidget *parent);
    QHBoxLayout *makeInstallActions(const PHPExtensionPage::Controls &controls, QWidget *block);
    void connectInstallation();
    QWidget *makeInspectionBlock(QWidget *parent);
    void refreshInspection(const std::optional<RuntimeInstallation> &runtime);
    void refreshInstallation(const std::optional<RuntimeInstallation> &runtime);
    /// The work the reconfiguration runs, which may begin after the page is gone: it holds the
    /// manager and a guard of the page, never the page itself.
    static QCoro::Task<> installInto(InspectorXdebug *xdebug, QPointer<DebuggerView> page,
                                     RuntimeInstallation runtime, CancellationToken cancel);
    void chooseExtension();
    QCoro::Task<> importExtension(QString module, RuntimeInstallation runtime);
    static QCoro::Task<> importInto(InspectorXdebug *xdebug, QPointer<DebuggerView> page, QString module,
                                    RuntimeInstallation runtime, CancellationToken cancel);
    QCoro::Task<> checkForUpdates();

    DebuggerPageContext m_context;
    Ref<InspectorXdebug> m_xdebug; // the profiling workflow's, which outlives the page
    /// The frame, the site and runtime picked, the extension's controls and the last failure.
    PHPExtensionPage *m_page = nullptr;
    std::optional<QString> m_extensionURL;
    /// The runtime `m_extensionURL` was last taken from.
    std::optional<QString> m_extensionRuntimeID;
    std::optional<QString> m_inspectionError;
    std::optional<QString> m_updateCheckError;
    bool m_isUpdatingSite = false;
    bool m_isCheckingUpdates = false;
    std::optional<QUuid> m_inspectionID;
    std::optional<InspectorPHPDiagnostics> m_diagnostics;
    std::optional<QString> m_diagnosticsRuntimeID;
    bool m_isInspecting = false;
    std::optional<std::optional<QString>> m_pageTaskRuntimeID;
    std::unique_ptr<BackgroundTask> m_pageTask;

    QLabel *m_runtimeNote = nullptr;
    QPushButton *m_inspectButton = nullptr;
    BusyLine *m_inspecting = nullptr;
    QWidget *m_diagnosticsBlock = nullptr;
    QLabel *m_phpVersion = nullptr;
    QLabel *m_phpStatus = nullptr;
    ElidedLabel *m_iniPath = nullptr;
    QLabel *m_xdebugLoaded = nullptr;
    QLabel *m_spxLoaded = nullptr;
    QToolButton *m_modulesToggle = nullptr;
    QLabel *m_modules = nullptr;
    QPushButton *m_openIni = nullptr;
    QLabel *m_extensionLine = nullptr;
    QLabel *m_extensionName = nullptr;
    QPushButton *m_clearExtension = nullptr;
    QLabel *m_cancelledNote = nullptr;
    QLabel *m_installedTitle = nullptr;
    QWidget *m_installedLine = nullptr;
    QWidget *m_siteBlock = nullptr;
    QComboBox *m_debugSitePicker = nullptr;
    StatusBadge *m_debugBadge = nullptr;
    QPushButton *m_debugToggle = nullptr;
    QPushButton *m_debugTrigger = nullptr;
    QLabel *m_debugNote = nullptr;
    ErrorLine *m_debugRefusal = nullptr;
    XdebugConfigurationGroup *m_configuration = nullptr;
    QCheckBox *m_automatic = nullptr;
    QWidget *m_automaticOptions = nullptr;
    QCheckBox *m_detectBreakpoints = nullptr;
    QLabel *m_breakpointStatus = nullptr;
    QWidget *m_breakpointNotes = nullptr;
    QWidget *m_profilingBlock = nullptr;
    QLabel *m_noSiteText = nullptr;
    QComboBox *m_profileSitePicker = nullptr;
    StatusBadge *m_profileBadge = nullptr;
    QPushButton *m_profileToggle = nullptr;
    QPushButton *m_profileRequest = nullptr;
    QLabel *m_profileNote = nullptr;
    ErrorLine *m_profileRefusal = nullptr;
    QPushButton *m_showSiteCaptures = nullptr;
    QPushButton *m_showCaptureFolder = nullptr;
    QLabel *m_watching = nullptr;
    DebuggerCapturesCard *m_captures = nullptr;
};

} // namespace kiv
