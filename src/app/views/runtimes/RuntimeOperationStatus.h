#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kiv {

class AppRuntimeChanges;

/// The one line under the version table: what the install queue and the runtime manager are
/// doing, or when the catalogues were last checked, with Cancel All or Cancel.
class RuntimeOperationStatus final : public QWidget
{
    Q_OBJECT
public:
    explicit RuntimeOperationStatus(AppRuntimeChanges *changes, QWidget *parent = nullptr);

    /// The line's text by the first rule that applies: the active download, the queued ones, the
    /// manager's operation, the workflow, the refresh, the last check.
    static QString description(AppRuntimeChanges &changes);

    /// Reads the queue and the managers again.
    void refresh();

private:
    AppRuntimeChanges *m_changes = nullptr; // not owned
    QProgressBar *m_busy = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_cancelAll = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace kiv
