#pragma once

#include <map>

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/creators/PHPDeveloperTool.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kiv {

/// The PHP page's "Tools" section: the Composer PHP projects use, and the developer tools
/// installed with it (the Laravel installer and CPX), each installed, checked, updated or removed
/// through its manager. Owns no state.
class RuntimeTools final : public QWidget
{
    Q_OBJECT
public:
    explicit RuntimeTools(const RuntimesContext &context, QWidget *parent = nullptr);

    /// What the Composer row says: its version and update state.
    QString composerDescription() const;
    QString composerActionTitle() const;
    /// Reads the runtime manager and the developer tools again.
    void refresh();

private:
    struct ToolRow
    {
        QLabel *version = nullptr;
        QLabel *upToDate = nullptr;
        QProgressBar *busy = nullptr;
        QPushButton *action = nullptr;
        QToolButton *menu = nullptr;
    };

    QWidget *makeToolRow(PHPDeveloperTool tool);
    bool isComposerManaged() const;
    bool hasPHP() const;
    void runComposerAction();
    void runToolAction(PHPDeveloperTool tool);

    Ref<OperationRunner> m_runner;
    Ref<RuntimeManager> m_runtimes;
    Ref<AppRuntimeChanges> m_changes;
    Ref<PHPDeveloperTools> m_developerTools;
    Ref<AppViewState> m_state;
    QLabel *m_composerDescription = nullptr;
    QPushButton *m_composerAction = nullptr;
    std::map<PHPDeveloperTool, ToolRow> m_tools;
    QLabel *m_operation = nullptr;
};

} // namespace kiv
