#pragma once

#include <memory>

#include <QMainWindow>
#include <QPointer>

#include "app/model/Destination.h"
#include "app/shell/TrayMenu.h"

class QListView;
class QSplitter;
class QStackedWidget;

namespace kiv {

class AppModel;
class AddServiceSheet;
class ExternalDatabaseConnectView;
class LocalRoutingSheet;
class DestinationListModel;
class ErrorBanner;
class KIVHelpView;
class MigrationView;
class SettingsWindow;
class UserDefaults;

/// The one main window "KIV": the sidebar of the pages (symbol, title, a count of what runs), the
/// detail column with the error banner above the page shown, and the main menu. It keeps its
/// size, position and splitter between launches (the model keeps the page), tells the model
/// whether it is ready for an offer (the app active, the window shown, no dialog over it) and
/// presents the sheets the model asks for.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
public:
    /// The size of the first launch: every page fits it without scrolling sideways (the site
    /// detail pane, the widest, fits beside a narrow sidebar and the site list).
    static constexpr QSize firstRunSize{980, 650};

    explicit MainWindow(AppModel *model, QWidget *parent = nullptr);
    ~MainWindow() override;

    /// The page on screen, made when its destination was chosen. A page lives only while it is
    /// chosen: leaving it deletes it with its state (filters, selections, opened files) and ends
    /// its work; hiding the window to the tray hides the page, and its timers, watchers and polls
    /// stop on that hide event and start again when it is shown.
    QWidget *currentPage() const { return m_page; }
    /// The page of `destination` when it is the one on screen, else null.
    QWidget *page(Destination destination) const;
    /// Shows the window (from the tray or minimised) in front of the others.
    void bringForward();
    /// What the tray's menu lists and does, over the window's model.
    TrayMenu::Context trayMenuContext() const;
    /// Opens the Settings window, or brings it forward.
    void showSettings();
    /// Opens the help window, or brings it forward.
    void showHelp();

Q_SIGNALS:
    /// Ctrl+Q or the menu's Quit: the app quits through the orderly shut-down.
    void quitRequested();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makePage(Destination destination);
    void showPage(Destination destination);
    void followModel();
    void reportReadiness();
    bool hasDialogOpen() const;
    void presentConnectDatabase();
    void presentAddService();
    void presentLocalRoutingSetup();
    void presentAddSite();
    void presentMigration();
    void restoreLayout();
    void saveLayout();

    AppModel *m_model = nullptr; // not owned; the app outlives its window
    std::unique_ptr<UserDefaults> m_defaults;
    DestinationListModel *m_destinations = nullptr;
    QListView *m_sidebar = nullptr;
    QSplitter *m_splitter = nullptr;
    ErrorBanner *m_banner = nullptr;
    QStackedWidget *m_pages = nullptr;
    QPointer<QWidget> m_page;
    Destination m_pageDestination = Destination::sites;
    QPointer<ExternalDatabaseConnectView> m_connectDatabase;
    QPointer<AddServiceSheet> m_addService;
    QPointer<LocalRoutingSheet> m_localRouting;
    bool m_addSiteOpen = false;
    QPointer<SettingsWindow> m_settings;
    QPointer<KIVHelpView> m_help;
    QPointer<MigrationView> m_migration;
};

} // namespace kiv
