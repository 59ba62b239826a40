#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace kiv {

class AppModel;
class ErrorLine;

/// The General page of the Settings window: the colour scheme, the editor, terminal and Tinker
/// the app opens projects with, the tray icon, opening at login, where KIV keeps its data, the
/// diagnostics export and uninstall.
/// Each choice is written to the app's preferences as soon as it changes; the model reads the
/// same keys.
class GeneralSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettingsPage(AppModel *model, QWidget *parent = nullptr);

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
    void followRelaunchLock();

    AppModel *m_model = nullptr; // not owned
    QCheckBox *m_login = nullptr;
    QWidget *m_legacyReview = nullptr;
    ErrorLine *m_loginError = nullptr;
    QPushButton *m_uninstall = nullptr;
};

} // namespace kiv
