#pragma once

#include <QPointer>
#include <QWidget>

class QButtonGroup;
class QStackedWidget;

namespace kiv {

class AppModel;
class UninstallKIVView;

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

    /// A window of its own, owned by `mainWindow`, which "Manage Installed Updates…" brings forward.
    SettingsWindow(AppModel *model, QWidget *mainWindow);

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

    AppModel *m_model = nullptr;     // not owned
    QWidget *m_mainWindow = nullptr; // not owned
    QButtonGroup *m_pages = nullptr;
    QStackedWidget *m_stack = nullptr;
    bool m_wasLocked = false;
    QPointer<UninstallKIVView> m_uninstall;
};

} // namespace kiv
