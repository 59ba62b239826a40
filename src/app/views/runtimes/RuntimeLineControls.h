#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/runtimes/RuntimeVersionLine.h"

class QAction;
class QPushButton;
class QToolButton;

namespace kiv {

class RuntimeDownloadControl;

/// The action area of one release line's row: the download control of the line's offer (or
/// "Installed"), whether its newest installation is the default, its PHP settings, and a menu of
/// every action on the line's installations, older ones in a submenu.
class RuntimeLineControls final : public QWidget
{
    Q_OBJECT
public:
    using SettingsRequest = std::function<void(const RuntimeInstallation &installation)>;

    RuntimeLineControls(const RuntimesContext &context, RuntimeVersionLine line, SettingsRequest settings,
                        QWidget *parent = nullptr);

    const RuntimeVersionLine &line() const { return m_line; }
    /// Reads the queue and the model's busy state again.
    void refresh();

private:
    void addDefaultState(class QHBoxLayout *layout, const RuntimeInstallation &primary);
    QToolButton *makeMenu();
    void addInstallationActions(class QMenu *menu, const RuntimeInstallation &installation);
    void makeDefault(const RuntimeInstallation &installation);
    void uninstall(const RuntimeInstallation &installation);
    void openConfiguration(const RuntimeInstallation &installation);

    Ref<OperationRunner> m_runner;
    Ref<RuntimeManager> m_runtimes;
    Ref<AppRuntimeChanges> m_changes;
    Ref<AppViewState> m_state;
    RuntimeVersionLine m_line;
    SettingsRequest m_settings;
    RuntimeDownloadControl *m_download = nullptr;
    QPushButton *m_defaultButton = nullptr;
    /// Disabled while a runtime operation runs.
    std::vector<QAction *> m_changeActions;
};

} // namespace kiv
