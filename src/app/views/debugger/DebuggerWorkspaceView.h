#pragma once

#include <memory>

#include <QWidget>

#include "app/views/debugger/DebuggerPageContext.h"

class QComboBox;
class QVBoxLayout;

namespace kiv {

class UserDefaults;

/// The debugger page: a tool picker above the chosen tool's page, the Xdebug page or the SPX
/// profiler's. The choice is kept in the user defaults; switching builds the other page afresh.
class DebuggerWorkspaceView final : public QWidget
{
    Q_OBJECT
public:
    static inline const QString toolKey = QStringLiteral("debuggerTool");

    explicit DebuggerWorkspaceView(DebuggerPageContext context, QWidget *parent = nullptr);
    ~DebuggerWorkspaceView() override;

    /// The page shown under the picker.
    QWidget *toolPage() const { return m_page; }

private:
    void showTool(const QString &tool);

    DebuggerPageContext m_context;
    std::unique_ptr<UserDefaults> m_defaults;
    QComboBox *m_picker = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_page = nullptr;
};

} // namespace kiv
