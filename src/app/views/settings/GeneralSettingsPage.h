#pragma once

#include <QWidget>

#include "app/support/Ref.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace kiv {

class AppDiagnostics;
class AppSelection;
class AppViewState;
class ErrorLine;
class LoginItemManager;
class OperationRunner;
class RuntimeManager;
class UserDefaults;

/// The General page of the Settings window: the colour scheme, the editor, terminal and Tinker
/// the app opens projects with, the tray icon, opening at login, where KIV keeps its data, the
/// diagnostics export and uninstall.
/// Each choice is written to the app's preferences as soon as it changes; the model reads the
/// same keys.
class GeneralSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    /// What the page reads and changes; none of it is owned, and all of it outlives the page.
    struct Context
    {
        Ref<OperationRunner> runner;
        Ref<AppViewState> viewState;
        Ref<UserDefaults> defaults;
        Ref<LoginItemManager> loginItem;
        /// Where the command-line folder is, which "Show in Files" opens.
        Ref<RuntimeManager> runtimes;
        /// Uninstall is locked while the sibling product holds the shared data folder.
        Ref<AppSelection> selection;
        Ref<AppDiagnostics> diagnostics;
    };

    explicit GeneralSettingsPage(Context context, QWidget *parent = nullptr);

    /// The data folder as the page shows it, the home folder written "~".
    static QString dataFolderText(const QString &commandRoot, const QString &home);

Q_SIGNALS:
    /// "Uninstall KIV…": the window presents the uninstall sheet.
    void uninstallRequested();

private:
    QWidget *makeGeneralSection();
    QWidget *makeStorageSection();
    QComboBox *makeChoice(const QString &name, const QString &label, const QString &key,
                          const QString &fallback, const QList<std::pair<QString, QString>> &entries);
    void showLoginItem();
    void switchLoginItem(bool enabled);
    void confirmLoginSwitchOver();
    void showDataFolder();
    void exportDiagnostics();
    /// Writes the anonymous diagnostics document to `path` (the user's choice) atomically and
    /// records "Exported diagnostics"; a failure becomes the banner's error.
    void writeDiagnostics(const QString &path);
    void followRelaunchLock();

    Context m_context;
    QCheckBox *m_login = nullptr;
    QWidget *m_legacyReview = nullptr;
    ErrorLine *m_loginError = nullptr;
    QPushButton *m_uninstall = nullptr;
};

} // namespace kiv
