#include "app/views/inspector/InspectorFlameGraph.h"

#include <algorithm>
#include <cmath>

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace kiv {

namespace {

constexpr double labelPadding = 5;
constexpr double cornerRadius = 2;
constexpr int labelPoints = 11;

QColor withAlpha(QColor colour, double opacity)
{
    colour.setAlphaF(static_cast<float>(opacity));
    return colour;
}

} // namespace

InspectorFlameGraph::InspectorFlameGraph(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("flameGraph"));
    setAccessibleName(QStringLiteral("Flame graph"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void InspectorFlameGraph::setGraph(InspectorProfileGraph graph, std::map<QString, InspectorProfileFunction> functions)
{
    m_graph = std::move(graph);
    m_functions = std::move(functions);
    layoutBoxes();
}

void InspectorFlameGraph::setSelection(const QString &functionID)
{
    if (m_selection != functionID) {
        m_selection = functionID;
        update();
    }
}

void InspectorFlameGraph::setHighlight(const QString &search)
{
    if (m_search != search) {
        m_search = search;
        update();
    }
}

QSize InspectorFlameGraph::sizeHint() const
{
    int depth = -1;
    for (const Box &box : m_boxes) {
        depth = std::max(depth, box.frame.depth);
    }
    return {400, (depth + 1) * rowHeight};
}

void InspectorFlameGraph::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutBoxes();
}

void InspectorFlameGraph::layoutBoxes()
{
    m_boxes.clear();
    const double width = this->width();
    if (width > 0 && std::isfinite(width)) {
        for (const InspectorProfileFrame &frame : m_graph.displayFrames(width, minimumBoxWidth)) {
            // One point short of the share keeps neighbours apart without leaving their parent.
            const double boxWidth = std::max(width * frame.width - 1, 1.0);
            m_boxes.push_back({frame, QRectF(width * frame.start, frame.depth * rowHeight, boxWidth, boxHeight)});
        }
    }
    setMinimumHeight(sizeHint().height());
    updateGeometry();
    update();
    Q_EMIT boxesChanged();
}

QString InspectorFlameGraph::label(const InspectorProfileFrame &frame) const
{
    if (frame.kind == InspectorProfileFrame::Kind::selfCost) {
        return QStringLiteral("Self");
    }
    const auto found = m_functions.find(frame.functionID);
    QString name = found != m_functions.end() ? found->second.name : frame.functionID;
    if (frame.kind == InspectorProfileFrame::Kind::recursive) {
        name += QStringLiteral(" ↻");
    } else if (frame.kind == InspectorProfileFrame::Kind::truncated) {
        name += QStringLiteral(" …");
    }
    return name;
}

QColor InspectorFlameGraph::fill(const InspectorProfileFrame &frame) const
{
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QColor accent = palette().color(QPalette::Highlight);
    if (!m_search.isEmpty()) {
        const auto found = m_functions.find(frame.functionID);
        if (found == m_functions.end() || !found->second.matches(m_search)) {
            return withAlpha(secondary, 0.1);
        }
    }
    switch (frame.kind) {
    case InspectorProfileFrame::Kind::recursive:
        // The palette has no orange; the link colour is its nearest distinct accent.
        return withAlpha(palette().color(QPalette::LinkVisited), 0.25);
    case InspectorProfileFrame::Kind::selfCost:
        return withAlpha(secondary, 0.16);
    default:
        return withAlpha(accent, frame.depth % 2 == 0 ? 0.23 : 0.15);
    }
}

void InspectorFlameGraph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(labelPoints);
    for (const Box &box : m_boxes) {
        QPainterPath shape;
        shape.addRoundedRect(box.bounds, cornerRadius, cornerRadius);
        painter.fillPath(shape, fill(box.frame));
        const bool selected = !m_selection.isEmpty() && box.frame.functionID == m_selection &&
                              box.frame.kind != InspectorProfileFrame::Kind::selfCost;
        if (selected) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.drawRoundedRect(box.bounds.adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
        }
        font.setBold(selected);
        painter.setFont(font);
        painter.setPen(palette().color(QPalette::Text));
        const QRectF text = box.bounds.adjusted(labelPadding, 0, -labelPadding, 0);
        if (text.width() > 0) {
            painter.save();
            painter.setClipRect(box.bounds);
            painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, label(box.frame));
            painter.restore();
        }
    }
}

void InspectorFlameGraph::mousePressEvent(QMouseEvent *event)
{
    for (const Box &box : m_boxes) {
        if (box.bounds.contains(event->position()) && box.frame.kind != InspectorProfileFrame::Kind::selfCost) {
            Q_EMIT functionClicked(box.frame.functionID);
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void InspectorFlameGraph::contextMenuEvent(QContextMenuEvent *event)
{
    for (const Box &box : m_boxes) {
        if (box.bounds.contains(event->pos()) && m_functions.contains(box.frame.functionID)) {
            Q_EMIT functionMenuRequested(box.frame.functionID, event->globalPos());
            return;
        }
    }
    QWidget::contextMenuEvent(event);
}

} // namespace kiv
