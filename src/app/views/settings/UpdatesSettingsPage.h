#pragma once

#include <functional>

#include <QWidget>

#include "app/views/settings/SettingsWindow.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kiv {

class ErrorLine;

/// The Updates page of the Settings window: the app's own update settings and check, and the
/// component checks' frequency, the component check, automatic component updates and the way to
/// the Updates page. It keeps nothing of its own: every control shows or sets a property of the
/// app updater or the update coordinator, so a check started elsewhere shows here too.
class UpdatesSettingsPage final : public QWidget
{
    Q_OBJECT
public:
    /// `showMainWindow` brings the main window forward once the view state shows the Updates page.
    UpdatesSettingsPage(const SettingsWindow::Context &context, std::function<void()> showMainWindow,
                        QWidget *parent = nullptr);

private:
    QWidget *makeAppSection();
    QWidget *makeComponentSection();
    void showState();

    Ref<UpdateCoordinator> m_updates;
    Ref<OperationRunner> m_runner;
    Ref<AppViewState> m_viewState;
    Ref<AppSelection> m_selection;
    std::function<void()> m_showMainWindow;
    QCheckBox *m_appAutomatic = nullptr;
    QWidget *m_appAvailableRow = nullptr;
    QLabel *m_appAvailable = nullptr;
    QLabel *m_appResult = nullptr;
    QPushButton *m_appCheck = nullptr;
    QProgressBar *m_appChecking = nullptr;
    QLabel *m_appCheckedAt = nullptr;
    ErrorLine *m_appError = nullptr;
    QComboBox *m_frequency = nullptr;
    QPushButton *m_componentCheck = nullptr;
    QProgressBar *m_componentChecking = nullptr;
    QLabel *m_componentCheckedAt = nullptr;
    QPushButton *m_manage = nullptr;
    ErrorLine *m_componentError = nullptr;
};

} // namespace kiv
