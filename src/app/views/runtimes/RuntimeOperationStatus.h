#pragma once

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kiv {

/// The one line under the version table: what the install queue and the runtime manager are
/// doing, or when the catalogues were last checked, with Cancel All or Cancel.
class RuntimeOperationStatus final : public QWidget
{
    Q_OBJECT
public:
    explicit RuntimeOperationStatus(RuntimesContext context, QWidget *parent = nullptr);

    /// The line's text by the first rule that applies: the active download, the queued ones, the
    /// manager's operation, the workflow, the refresh, the last check.
    static QString description(const RuntimesContext &context);

    /// Reads the queue and the managers again.
    void refresh();

private:
    RuntimesContext m_context;
    QProgressBar *m_busy = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_cancelAll = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace kiv
