#pragma once

#include <cstdint>
#include <optional>

#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/support/Launch.h"
#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorEvent.h"

class QButtonGroup;
class QPlainTextEdit;
class QStackedWidget;
class QTreeView;

namespace kiv {

class BusyLine;
class CopyButton;
class DumpTreeModel;

/// The value of one captured event, as an outline of its parts ("Structure") or as its formatted
/// text ("Text"). The outline is built off the main thread; a tree made for another event is
/// never shown, selected from or copied.
class InspectorDumpValueView final : public QWidget
{
    Q_OBJECT
public:
    /// `reporter` shows what its background work throws; empty: that is only logged.
    explicit InspectorDumpValueView(LaunchReporter reporter = {}, QWidget *parent = nullptr);
    ~InspectorDumpValueView() override;

    /// Shows `event`; the tree of the event already shown is kept, any other is prepared anew.
    void setEvent(const InspectorEvent &event);
    /// "Structure" or "Text".
    QString mode() const;
    void setMode(const QString &mode);
    /// Whether the tree of the shown event is ready.
    bool isPrepared() const;
    /// The id of the selected node of the shown tree.
    std::optional<QString> selectedNode() const;

private:
    QCoro::Task<> prepare(InspectorEvent event, std::uint64_t run, CancellationToken cancel);
    void showContent();
    void showSelection();

    std::optional<InspectorEvent> m_event;
    LaunchReporter m_reporter;
    std::uint64_t m_run = 0;
    CancellationToken m_cancel;
    DumpTreeModel *m_tree = nullptr;
    QButtonGroup *m_modes = nullptr;
    CopyButton *m_copy = nullptr;
    QStackedWidget *m_content = nullptr;
    QPlainTextEdit *m_text = nullptr;
    BusyLine *m_preparing = nullptr;
    QWidget *m_structure = nullptr;
    QTreeView *m_outline = nullptr;
    QPlainTextEdit *m_detail = nullptr;
};

} // namespace kiv
