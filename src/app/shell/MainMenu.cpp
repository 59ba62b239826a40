#include "app/shell/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "app/model/AppViewState.h"
#include "app/support/MessageBoxes.h"
#include "app/support/Symbols.h"

namespace kiv {

namespace {

/// Runs an editing command (copy, paste ...) on the focused text control, whichever it is: every
/// text widget of Qt has these slots under the same names.
void editFocused(const char *slot)
{
    if (QWidget *focused = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(focused, slot);
    }
}

/// The platform's key for a standard command, or the usual Linux one where the platform names
/// none (as without a desktop).
QKeySequence standardKey(QKeySequence::StandardKey key, const char *fallback)
{
    const QList<QKeySequence> bindings = QKeySequence::keyBindings(key);
    return bindings.isEmpty() ? QKeySequence(QString::fromLatin1(fallback)) : bindings.constFirst();
}

} // namespace

MainMenu::MainMenu(QMainWindow *window, AppViewState *viewState)
    : QObject(window)
    , m_window(window)
    , m_viewState(viewState)
{
    addFileMenu();
    addEditMenu();
    addViewMenu();
    addWindowMenu();
    addHelpMenu();
}

QAction *MainMenu::addAction(QMenu *menu, const QString &name, const QString &text,
                             const QKeySequence &shortcut)
{
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
    }
    // Reachable while the menu bar is hidden or the focus sits in a page.
    m_window->addAction(action);
    return action;
}

void MainMenu::addFileMenu()
{
    QMenu *menu = m_window->menuBar()->addMenu(QStringLiteral("&File"));
    m_addSite = addAction(menu, QStringLiteral("addSiteAction"), QStringLiteral("Add Site…"),
                          standardKey(QKeySequence::New, "Ctrl+N"));
    m_addSite->setIcon(Symbols::icon(QStringLiteral("plus")));
    connect(m_addSite, &QAction::triggered, this, [this] { m_viewState->setShowAddSite(true); });
    m_park = addAction(menu, QStringLiteral("parkFolderAction"), QStringLiteral("Park a Folder…"), {});
    m_park->setIcon(Symbols::icon(QStringLiteral("folder.badge.plus")));
    connect(m_park, &QAction::triggered, this, &MainMenu::parkRequested);
    menu->addSeparator();
    QAction *stopAll =
        addAction(menu, QStringLiteral("stopAllAction"), QStringLiteral("Stop All KIV Processes"),
                  QKeySequence(QStringLiteral("Ctrl+Shift+.")));
    stopAll->setIcon(Symbols::icon(QStringLiteral("stop.fill")));
    connect(stopAll, &QAction::triggered, this, &MainMenu::stopAllRequested);
    menu->addSeparator();
    QAction *settings = addAction(menu, QStringLiteral("settingsAction"), QStringLiteral("Settings…"),
                                  standardKey(QKeySequence::Preferences, "Ctrl+,"));
    settings->setIcon(Symbols::icon(QStringLiteral("gearshape")));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, &MainMenu::settingsRequested);
    menu->addSeparator();
    QAction *close = addAction(menu, QStringLiteral("closeWindowAction"), QStringLiteral("Close Window"),
                               standardKey(QKeySequence::Close, "Ctrl+W"));
    connect(close, &QAction::triggered, m_window, &QWidget::close);
    QAction *quit = addAction(menu, QStringLiteral("quitAction"), QStringLiteral("Quit KIV"),
                              standardKey(QKeySequence::Quit, "Ctrl+Q"));
    quit->setMenuRole(QAction::QuitRole);
    // The app quits from any of its windows (Settings is one of its own), not the main one alone;
    // a modal sheet still holds the key for itself.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &MainMenu::quitRequested);
}

void MainMenu::allowSiteChanges(bool allowed)
{
    m_addSite->setEnabled(allowed);
    m_park->setEnabled(allowed);
}

void MainMenu::addEditMenu()
{
    QMenu *menu = m_window->menuBar()->addMenu(QStringLiteral("&Edit"));
    struct Command
    {
        const char *name;
        const char *text;
        QKeySequence::StandardKey key;
        const char *slot;
    };
    const Command commands[] = {
        {"undoAction", "Undo", QKeySequence::Undo, "undo"},
        {"redoAction", "Redo", QKeySequence::Redo, "redo"},
        {"cutAction", "Cut", QKeySequence::Cut, "cut"},
        {"copyAction", "Copy", QKeySequence::Copy, "copy"},
        {"pasteAction", "Paste", QKeySequence::Paste, "paste"},
        {"selectAllAction", "Select All", QKeySequence::SelectAll, "selectAll"},
    };
    for (const Command &command : commands) {
        if (command.key == QKeySequence::Cut) {
            menu->addSeparator();
        }
        QAction *action = menu->addAction(QString::fromLatin1(command.text));
        action->setObjectName(QString::fromLatin1(command.name));
        action->setShortcut(command.key);
        // The text controls take their own shortcuts; the menu entry is for the mouse.
        action->setShortcutContext(Qt::WidgetShortcut);
        const char *slot = command.slot;
        connect(action, &QAction::triggered, this, [slot] { editFocused(slot); });
    }
}

void MainMenu::addViewMenu()
{
    QMenu *menu = m_window->menuBar()->addMenu(QStringLiteral("&View"));
    QAction *refresh =
        addAction(menu, QStringLiteral("refreshEnvironmentAction"), QStringLiteral("Refresh Environment"),
                  QKeySequence(QStringLiteral("Ctrl+R")));
    refresh->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    connect(refresh, &QAction::triggered, this, &MainMenu::refreshRequested);
    menu->addSeparator();
    QAction *fullScreen =
        addAction(menu, QStringLiteral("fullScreenAction"), QStringLiteral("Enter Full Screen"),
                  standardKey(QKeySequence::FullScreen, "F11"));
    fullScreen->setCheckable(true);
    connect(fullScreen, &QAction::toggled, this, [this](bool on) {
        m_window->setWindowState(m_window->windowState().setFlag(Qt::WindowFullScreen, on));
    });
}

void MainMenu::addWindowMenu()
{
    QMenu *menu = m_window->menuBar()->addMenu(QStringLiteral("&Window"));
    QAction *minimize = addAction(menu, QStringLiteral("minimizeAction"), QStringLiteral("Minimize"),
                                  QKeySequence(QStringLiteral("Ctrl+M")));
    connect(minimize, &QAction::triggered, m_window, &QWidget::showMinimized);
    menu->addSeparator();
    for (const Destination destination : Destinations::all()) {
        const QString title = Destinations::title(destination);
        const std::optional<QChar> digit = Destinations::shortcut(destination);
        QAction *page =
            addAction(menu, QStringLiteral("page") + QString(title).remove(QLatin1Char('.')), title,
                      digit ? QKeySequence(QStringLiteral("Ctrl+") + *digit) : QKeySequence());
        connect(page, &QAction::triggered, this, [this, destination] { Q_EMIT pageRequested(destination); });
    }
}

void MainMenu::addHelpMenu()
{
    QMenu *menu = m_window->menuBar()->addMenu(QStringLiteral("&Help"));
    QAction *help = addAction(menu, QStringLiteral("helpAction"), QStringLiteral("KIV Help"),
                              QKeySequence(QStringLiteral("Ctrl+?")));
    help->setIcon(Symbols::icon(QStringLiteral("questionmark.circle")));
    connect(help, &QAction::triggered, this, &MainMenu::helpRequested);
    QAction *about = addAction(menu, QStringLiteral("aboutAction"), QStringLiteral("About KIV"), {});
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        MessageBoxes::inform(
            m_window, QStringLiteral("KIV"),
            QStringLiteral("The local web-development environment: sites, runtimes and services "
                           "on this machine."));
    });
}

} // namespace kiv
