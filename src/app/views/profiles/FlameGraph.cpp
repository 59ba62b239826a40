#include "app/views/profiles/FlameGraph.h"
#include "app/support/TextLabels.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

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

FlameGraph::FlameGraph(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("flameGraph"));
    setAccessibleName(QStringLiteral("Flame graph"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setFocusPolicy(Qt::StrongFocus);
}

void FlameGraph::setGraph(InspectorProfileGraph graph, std::map<QString, InspectorProfileFunction> functions,
                          std::function<QString(double)> formatCost)
{
    m_graph = std::move(graph);
    m_functions = std::move(functions);
    m_formatCost = std::move(formatCost);
    layoutBoxes();
}

const FlameGraph::Box *FlameGraph::currentBox() const
{
    if (m_current.isEmpty()) {
        return nullptr;
    }
    const auto found = std::find_if(m_boxes.begin(), m_boxes.end(),
                                    [this](const Box &box) { return box.frame.id == m_current; });
    return found != m_boxes.end() ? &*found : nullptr;
}

QString FlameGraph::functionName(const InspectorProfileFrame &frame) const
{
    const auto found = m_functions.find(frame.functionID);
    return found != m_functions.end() ? found->second.name : frame.functionID;
}

QString FlameGraph::frameToolTip(const InspectorProfileFrame &frame) const
{
    QString text =
        functionName(frame) + QLatin1Char('\n') + (m_formatCost ? m_formatCost(frame.cost) : QString());
    if (frame.kind == InspectorProfileFrame::Kind::recursive) {
        text += QStringLiteral(" · Recursive call");
    }
    return text;
}

QString FlameGraph::frameAccessibleName(const InspectorProfileFrame &frame) const
{
    QString text = functionName(frame) + QStringLiteral(", ") +
                   (m_formatCost ? m_formatCost(frame.cost) : QString()) + QStringLiteral(", depth ") +
                   QString::number(frame.depth + 1);
    if (frame.kind == InspectorProfileFrame::Kind::recursive) {
        text += QStringLiteral(", recursive");
    }
    return text;
}

void FlameGraph::setCurrentBox(std::optional<std::size_t> index)
{
    const QString id = index ? m_boxes[*index].frame.id : QString();
    if (id == m_current) {
        return;
    }
    m_current = id;
    setAccessibleDescription(index ? frameAccessibleName(m_boxes[*index].frame) : QString());
    QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
    update();
}

std::optional<std::size_t> FlameGraph::neighbour(std::size_t from, int key) const
{
    const InspectorProfileFrame &frame = m_boxes[from].frame;
    const double end = frame.start + frame.width;
    std::optional<std::size_t> best;
    for (std::size_t index = 0; index < m_boxes.size(); ++index) {
        const InspectorProfileFrame &other = m_boxes[index].frame;
        const bool better = [&] {
            switch (key) {
            case Qt::Key_Left:
                return other.depth == frame.depth && other.start < frame.start &&
                       (!best || other.start > m_boxes[*best].frame.start);
            case Qt::Key_Right:
                return other.depth == frame.depth && other.start > frame.start &&
                       (!best || other.start < m_boxes[*best].frame.start);
            case Qt::Key_Up:
                return other.depth == frame.depth - 1 && other.start <= frame.start &&
                       frame.start < other.start + other.width;
            case Qt::Key_Down:
                return other.depth == frame.depth + 1 && other.start >= frame.start && other.start < end &&
                       (!best || other.start < m_boxes[*best].frame.start);
            default:
                return false;
            }
        }();
        if (better) {
            best = index;
        }
    }
    return best;
}

void FlameGraph::setSelection(const QString &functionID)
{
    if (m_selection != functionID) {
        m_selection = functionID;
        update();
    }
}

void FlameGraph::setHighlight(const QString &search)
{
    if (m_search != search) {
        m_search = search;
        update();
    }
}

QSize FlameGraph::sizeHint() const
{
    int depth = -1;
    for (const Box &box : m_boxes) {
        depth = std::max(depth, box.frame.depth);
    }
    return {400, (depth + 1) * rowHeight};
}

void FlameGraph::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutBoxes();
}

void FlameGraph::layoutBoxes()
{
    m_boxes.clear();
    const double width = this->width();
    if (width > 0 && std::isfinite(width)) {
        for (const InspectorProfileFrame &frame : m_graph.displayFrames(width, minimumBoxWidth)) {
            // One point short of the share keeps neighbours apart without leaving their parent.
            const double boxWidth = std::max(width * frame.width - 1, 1.0);
            m_boxes.push_back(
                {frame, QRectF(width * frame.start, frame.depth * rowHeight, boxWidth, boxHeight)});
        }
    }
    setMinimumHeight(sizeHint().height());
    updateGeometry();
    update();
    Q_EMIT boxesChanged();
}

QString FlameGraph::label(const InspectorProfileFrame &frame) const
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

QColor FlameGraph::fill(const InspectorProfileFrame &frame) const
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

void FlameGraph::paintEvent(QPaintEvent *)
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
        if (hasFocus() && box.frame.id == m_current) {
            painter.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DotLine));
            painter.drawRoundedRect(box.bounds.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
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

bool FlameGraph::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        for (const Box &box : m_boxes) {
            if (box.bounds.contains(help->pos())) {
                QToolTip::showText(help->globalPos(), plainToolTip(frameToolTip(box.frame)), this,
                                   box.bounds.toAlignedRect());
                return true;
            }
        }
        QToolTip::hideText();
    }
    return QWidget::event(event);
}

void FlameGraph::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    if (!currentBox() && !m_boxes.empty()) {
        setCurrentBox(std::size_t{0});
    }
    update();
}

void FlameGraph::keyPressEvent(QKeyEvent *event)
{
    const auto current = std::find_if(m_boxes.begin(), m_boxes.end(),
                                      [this](const Box &box) { return box.frame.id == m_current; });
    if (current == m_boxes.end()) {
        if (m_boxes.empty()) {
            QWidget::keyPressEvent(event);
        } else {
            setCurrentBox(std::size_t{0}); // the graph was laid out anew under the keyboard
        }
        return;
    }
    const auto index = static_cast<std::size_t>(current - m_boxes.begin());
    const InspectorProfileFrame &frame = current->frame;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (const std::optional<std::size_t> next = neighbour(index, event->key())) {
            setCurrentBox(next);
        }
        return;
    case Qt::Key_Space:
        if (frame.kind != InspectorProfileFrame::Kind::selfCost) {
            Q_EMIT functionClicked(frame.functionID);
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_functions.contains(frame.functionID)) {
            Q_EMIT functionFocusRequested(frame.functionID);
        }
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void FlameGraph::mousePressEvent(QMouseEvent *event)
{
    for (const Box &box : m_boxes) {
        if (box.bounds.contains(event->position()) &&
            box.frame.kind != InspectorProfileFrame::Kind::selfCost) {
            Q_EMIT functionClicked(box.frame.functionID);
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void FlameGraph::contextMenuEvent(QContextMenuEvent *event)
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
