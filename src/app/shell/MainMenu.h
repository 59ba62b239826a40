#pragma once

#include <QObject>

#include "app/model/Destination.h"

class QAction;
class QKeySequence;
class QMainWindow;
class QMenu;

namespace kiv {

class AppViewState;

/// The main window's menu bar: File, Edit, View, Window and Help with the standard shortcuts,
/// "Refresh Environment", one command per page (Ctrl+digit) and Quit through the orderly
/// shut-down. Every action has an object name, so tests and shortcuts reach it by name.
class MainMenu final : public QObject
{
    Q_OBJECT
public:
    MainMenu(QMainWindow *window, AppViewState *viewState);

    /// Offers Add Site and Park a Folder only while the site list takes changes.
    void allowSiteChanges(bool allowed);

Q_SIGNALS:
    void pageRequested(kiv::Destination destination);
    void parkRequested();
    void refreshRequested();
    void stopAllRequested();
    void settingsRequested();
    void helpRequested();
    void quitRequested();

private:
    void addFileMenu();
    void addEditMenu();
    void addViewMenu();
    void addWindowMenu();
    void addHelpMenu();
    QAction *addAction(QMenu *menu, const QString &name, const QString &text, const QKeySequence &shortcut);

    QAction *m_addSite = nullptr;
    QAction *m_park = nullptr;
    QMainWindow *m_window = nullptr;     // the parent
    AppViewState *m_viewState = nullptr; // not owned
};

} // namespace kiv
