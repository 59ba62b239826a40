#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/runtimes/RuntimeSources.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace kiv {

/// The collapsible "Other installations" section of a runtimes page: the family's runtimes found
/// outside the data root, each with a switch to a managed version of its line (confirmed in a
/// sheet), its folder, its PHP settings and "Use as Default". Shows nothing without any.
class RuntimeExternalInstallations final : public QWidget
{
    Q_OBJECT
public:
    using SettingsRequest = std::function<void(const RuntimeInstallation &installation)>;

    RuntimeExternalInstallations(RuntimesContext context, RuntimeFamily family, SettingsRequest settings,
                                 QWidget *parent = nullptr);
    ~RuntimeExternalInstallations() override;

    /// Reads the installations, the queue and the running switch again.
    void refresh();

private:
    struct Row;
    void rebuild(const std::vector<RuntimeInstallation> &installations);
    std::unique_ptr<Row> makeRow(const RuntimeInstallation &installation);
    QWidget *makeSwitching(Row &row, const QString &family);
    QWidget *makeQueued(Row &row, const QString &family);
    QToolButton *makeActionsMenu(Row &row);
    void refreshRow(Row &row);
    void confirmSwitch(const RuntimeInstallation &external, const RuntimeSources::TransitionTarget &target);
    void startSwitch(RuntimeInstallation external, RuntimeSources::TransitionTarget target);
    QCoro::Task<> runSwitch(RuntimeInstallation external, RuntimeSources::TransitionTarget target);

    RuntimesContext m_context;
    RuntimeFamily m_family;
    SettingsRequest m_settings;
    QToolButton *m_toggle = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_includesDefault = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    std::vector<RuntimeInstallation> m_shown;
    std::vector<std::unique_ptr<Row>> m_rows;
    /// The executable path of the external runtime whose switch runs.
    std::optional<QString> m_activeSwitch;
};

} // namespace kiv
