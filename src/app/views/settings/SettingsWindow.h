#pragma once

#include <QPointer>
#include <QWidget>

#include "app/support/Ref.h"

class QButtonGroup;
class QStackedWidget;

namespace kiv {

class AppDiagnostics;
class AppProjects;
class AppRouting;
class AppSelection;
class AppUninstaller;
class AppViewState;
class GlobalShortcuts;
class LocalRoutingManager;
class LoginItemManager;
class OperationRunner;
class RuntimeManager;
class SiteManager;
class UninstallKIVView;
class UpdateCoordinator;
class UserDefaults;

/// The Settings window, a top-level window of its own beside the main window: a row of page
/// buttons over the chosen page. It remembers the page shown, and locks every page but General and
/// About while the sibling product holds the shared data folder.
class SettingsWindow final : public QWidget
{
    Q_OBJECT
public:
    /// The pages, in the order of their buttons.
    enum class Page
    {
        general,
        development,
        shortcuts,
        updates,
        network,
        about,
    };

    /// What the pages read and change; none of it is owned, and all of it outlives the window.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<AppViewState> viewState;
        /// Where the page shown last is kept, beside the General page's choices.
        Ref<UserDefaults> defaults;
        /// Every page but General and About is locked while the sibling product holds the shared
        /// data folder.
        Ref<AppSelection> selection;
        Ref<LoginItemManager> loginItem;
        Ref<RuntimeManager> runtimes;
        Ref<AppDiagnostics> diagnostics;
        Ref<AppProjects> projects;
        Ref<SiteManager> sites;
        Ref<GlobalShortcuts> shortcuts;
        Ref<UpdateCoordinator> updates;
        Ref<LocalRoutingManager> localRouting;
        Ref<AppRouting> routing;
        Ref<AppUninstaller> uninstaller;
    };

    /// A window of its own, owned by `parent`, the main window, which "Manage Installed Updates…"
    /// brings forward.
    SettingsWindow(Context context, QWidget *parent);

    static QString title(Page page);
    Page page() const;
    void showPage(Page page);

    /// The user-defaults key of the page shown last.
    static inline const QString pageKey = QStringLiteral("settingsPage");

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *makePage(Page page);
    void followRelaunchLock();
    void presentUninstall();

    Context m_context;
    QButtonGroup *m_pages = nullptr;
    QStackedWidget *m_stack = nullptr;
    bool m_wasLocked = false;
    QPointer<UninstallKIVView> m_uninstall;
};

} // namespace kiv
