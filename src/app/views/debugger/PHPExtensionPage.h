#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/views/debugger/DebuggerPageContext.h"
#include "app/views/debugger/DebuggerPageTargets.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

class QAction;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace kiv {

class BackgroundTask;
class BusyLine;
class ErrorLine;
class PhpTargetPicker;

/// What the pages of the PHP profiler extensions (Xdebug, SPX) have in common: the scrolling
/// frame with its heading and error line, the site and runtime the page works on, and the
/// extension's controls for that runtime (Install, the Manage menu with Import, Check for Updates
/// and Remove, the progress of an install, the notes below) with the page's own install or
/// import. Each page configures the names and texts, lays the controls out among its own and
/// answers their requests; the piece runs only the installation the page hands it.
class PHPExtensionPage final : public QObject
{
    Q_OBJECT
public:
    struct Setup
    {
        /// The extension as the buttons name it ("Install SPX"), also in the controls' object
        /// names ("installSPX", "manageSPX", "checkSPXUpdates").
        QString extension;
        /// The first word of the lines' object names ("spxProgress", "spxLatest", "spxInUse").
        QString prefix;
        /// The page's and its error line's object names.
        QString pageName;
        QString errorName;
        QString title;
        QString subtitle;
        QString symbol;
        QString importSymbol;
        DebuggerPageTargets::RuntimeFallback fallback = DebuggerPageTargets::RuntimeFallback::defaultRuntime;
        /// Where the page's install or import runs: the model's, which outlives the page, so an
        /// install goes on when the page is left and shows again when it is opened.
        Ref<BackgroundTask> installation;
    };

    /// The extension's controls; the page places them.
    struct Controls
    {
        QPushButton *install = nullptr;
        QToolButton *manage = nullptr;
        BusyLine *progress = nullptr;
        QLabel *inUse = nullptr;
        QLabel *latest = nullptr;
        QLabel *sourceNote = nullptr;
    };

    /// What the controls show for the runtime in effect.
    struct Shown
    {
        std::optional<RuntimeInstallation> runtime;
        /// A release of the extension is built for this runtime.
        bool supported = true;
        /// The page says elsewhere why the extension cannot serve this runtime; the note on
        /// downloads then stays away.
        bool unavailable = false;
        bool installed = false;
        /// A PHP site has the runtime's extension switched on.
        bool inUse = false;
        /// The manager installs, here or elsewhere, with `progress` as its line.
        bool installing = false;
        QString progress;
        bool checkingForUpdates = false;
        /// What the page says of the upstream release, once checked.
        std::optional<QString> latest;
    };

    /// Fills `page` with the frame; the context's members outlive the page.
    PHPExtensionPage(QWidget &page, const DebuggerPageContext &context, const Setup &setup);
    ~PHPExtensionPage() override;

    /// Where the page adds its cards, below the heading and the error line.
    QWidget *content() const { return m_content; }
    QVBoxLayout *column() const { return m_column; }
    PhpTargetPicker &picker() const { return *m_picker; }
    /// The page's one runtime picker.
    QComboBox *makeRuntimePicker(const QString &objectName, const QString &accessibleName, QWidget *parent);
    std::vector<Site> phpSites() const { return m_targets->phpSites(); }
    std::vector<RuntimeInstallation> runtimes() const { return m_targets->runtimes(); }
    std::optional<Site> site() const { return m_targets->site(); }
    std::optional<RuntimeInstallation> runtime() const { return m_targets->runtime(); }
    /// Lists the runtimes and sites there are in the pickers, with those in effect chosen; the
    /// runtime picker is open only while nothing blocks a change of runtime.
    void showTargets(bool runtimePickable);

    const std::optional<QString> &error() const { return m_error; }
    void setError(const std::optional<QString> &error);

    Controls makeControls(QWidget *parent);
    void show(const Shown &shown);
    /// An install or import runs: the manager's (`managerInstalling`), the page's own, or another
    /// operation on a runtime.
    bool isBlocked(bool managerInstalling) const;
    /// Whether the page's own install or import runs.
    bool isInstalling() const;
    /// Starts `step` as the page's install or import into `runtime`, in place of one running;
    /// the progress line's Cancel and `cancelInstallation` end it. It outlives the page.
    void startInstallation(RuntimeInstallation runtime, RunStep step);
    void cancelInstallation();
    /// Runs `step` as a reconfiguration of `runtime` around its sites and shows how it ended on
    /// the error line; a cancellation, or a failure while cancelling, shows nothing.
    QCoro::Task<> reconfigure(RuntimeInstallation runtime, RunStep step, CancellationToken cancel = {});

Q_SIGNALS:
    void installRequested();
    void importRequested();
    void checkRequested();
    void removeRequested();
    /// The page's own install or import has ended.
    void installationEnded();

private:
    DebuggerPageContext m_context;
    Setup m_setup;
    PhpTargetPicker *m_picker = nullptr;
    std::unique_ptr<DebuggerPageTargets> m_targets;
    Ref<BackgroundTask> m_installation; ///< the model's
    std::optional<QString> m_error;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_column = nullptr;
    ErrorLine *m_errorLine = nullptr;
    QComboBox *m_runtimePicker = nullptr;
    Controls m_controls;
    QAction *m_checkAction = nullptr;
    QAction *m_importAction = nullptr;
    QAction *m_removeSeparator = nullptr;
    QAction *m_removeAction = nullptr;
};

} // namespace kiv
