#pragma once

#include <map>
#include <vector>

#include <QRectF>
#include <QWidget>

#include "core/profiling/InspectorProfileGraph.h"

namespace kiv {

/// The flame graph of a profile explorer, painted by us: one box per frame at least
/// `minimumBoxWidth` wide, one row of `rowHeight` per depth, widths in proportion to the cost.
class InspectorFlameGraph final : public QWidget
{
    Q_OBJECT
public:
    static constexpr double minimumBoxWidth = 3;
    static constexpr int rowHeight = 24;
    static constexpr int boxHeight = 22;

    struct Box
    {
        InspectorProfileFrame frame;
        QRectF bounds;
    };

    explicit InspectorFlameGraph(QWidget *parent = nullptr);

    void setGraph(InspectorProfileGraph graph, std::map<QString, InspectorProfileFunction> functions);
    void setSelection(const QString &functionID);
    /// Greys out the frames whose function's name and file do not contain it, ignoring case.
    void setHighlight(const QString &search);
    /// The boxes drawn at the current width, in drawing order.
    const std::vector<Box> &boxes() const { return m_boxes; }
    const InspectorProfileGraph &graph() const { return m_graph; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void functionClicked(const QString &functionID);
    /// The boxes were laid out again: for a new graph or a new width.
    void boxesChanged();
    /// A frame's menu was asked for, at `globalPosition`.
    void functionMenuRequested(const QString &functionID, const QPoint &globalPosition);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void layoutBoxes();
    QString label(const InspectorProfileFrame &frame) const;
    QColor fill(const InspectorProfileFrame &frame) const;

    InspectorProfileGraph m_graph;
    std::map<QString, InspectorProfileFunction> m_functions;
    std::vector<Box> m_boxes;
    QString m_selection;
    QString m_search;
};

} // namespace kiv
