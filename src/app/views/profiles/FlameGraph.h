#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QRectF>
#include <QWidget>

#include "core/profiling/InspectorProfileGraph.h"

namespace kiv {

/// The flame graph of a profile explorer, painted by us: one box per frame at least
/// `minimumBoxWidth` wide, one row of `rowHeight` per depth, widths in proportion to the cost.
/// The keyboard walks the frames: Left and Right to the neighbours in a row, Up to the caller,
/// Down to the first callee, Space selects the frame's function and Return focuses it. The frame
/// in hand is named for screen readers in the graph's accessible description.
class FlameGraph final : public QWidget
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

    explicit FlameGraph(QWidget *parent = nullptr);

    /// `formatCost` writes a frame's cost in the graph's metric, for the frames' help texts.
    void setGraph(InspectorProfileGraph graph, std::map<QString, InspectorProfileFunction> functions,
                  std::function<QString(double)> formatCost);
    void setSelection(const QString &functionID);
    /// Greys out the frames whose function's name and file do not contain it, ignoring case.
    void setHighlight(const QString &search);
    /// The boxes drawn at the current width, in drawing order.
    const std::vector<Box> &boxes() const { return m_boxes; }
    const InspectorProfileGraph &graph() const { return m_graph; }
    /// The box the keyboard is on, if any.
    const Box *currentBox() const;
    /// The help text of a frame: its function's name, a line break and its cost.
    QString frameToolTip(const InspectorProfileFrame &frame) const;
    /// What a screen reader says for a frame: name, cost and depth.
    QString frameAccessibleName(const InspectorProfileFrame &frame) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    void functionClicked(const QString &functionID);
    /// Return was pressed on a frame: its function should become the graph's root.
    void functionFocusRequested(const QString &functionID);
    /// The boxes were laid out again: for a new graph or a new width.
    void boxesChanged();
    /// A frame's menu was asked for, at `globalPosition`.
    void functionMenuRequested(const QString &functionID, const QPoint &globalPosition);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void layoutBoxes();
    QString label(const InspectorProfileFrame &frame) const;
    QString functionName(const InspectorProfileFrame &frame) const;
    std::optional<std::size_t> neighbour(std::size_t from, int key) const;
    void setCurrentBox(std::optional<std::size_t> index);
    QColor fill(const InspectorProfileFrame &frame) const;

    InspectorProfileGraph m_graph;
    std::map<QString, InspectorProfileFunction> m_functions;
    std::function<QString(double)> m_formatCost;
    std::vector<Box> m_boxes;
    QString m_selection;
    QString m_search;
    /// The frame the keyboard is on, by its id, so that it survives a new width.
    QString m_current;
};

} // namespace kiv
