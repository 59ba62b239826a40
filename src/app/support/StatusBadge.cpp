#include "app/support/StatusBadge.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

constexpr int horizontalInset = 7;
constexpr int verticalInset = 2;

} // namespace

StatusBadge::StatusBadge(const QString &label, bool active, QWidget *parent)
    : QWidget(parent)
    , m_label(label)
    , m_active(active)
{
    setFont(TextStyles::caption(font()));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(label);
}

void StatusBadge::setLabel(const QString &label)
{
    if (label == m_label) {
        return;
    }
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void StatusBadge::setActive(bool active)
{
    if (active == m_active) {
        return;
    }
    m_active = active;
    update();
}

QSize StatusBadge::sizeHint() const
{
    return sizeFor(m_label, font());
}

QSize StatusBadge::sizeFor(const QString &label, const QFont &font)
{
    const QFontMetrics metrics(font);
    return {metrics.horizontalAdvance(label) + 2 * horizontalInset, metrics.height() + 2 * verticalInset};
}

void StatusBadge::paint(QPainter &painter, const QRectF &bounds, const QString &label, bool active,
                        const QPalette &palette, const QFont &font)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    const QRectF box = bounds.adjusted(0.5, 0.5, -0.5, -0.5);
    shape.addRoundedRect(box, box.height() / 2, box.height() / 2);
    if (active) {
        painter.fillPath(shape, palette.color(QPalette::Highlight));
        painter.setPen(palette.color(QPalette::HighlightedText));
    } else {
        QColor outline = palette.color(QPalette::Text);
        outline.setAlpha(Spacing::outlineAlpha * 3);
        painter.setPen(QPen(outline, 1));
        painter.drawPath(shape);
        painter.setPen(palette.color(QPalette::PlaceholderText));
    }
    painter.setFont(font);
    painter.drawText(bounds, Qt::AlignCenter, label);
    painter.restore();
}

QPalette StatusBadge::onSelection(const QPalette &palette)
{
    QPalette selected = palette;
    const QColor highlight = palette.color(QPalette::Highlight);
    const QColor ink = palette.color(QPalette::HighlightedText);
    selected.setColor(QPalette::Highlight, ink);
    selected.setColor(QPalette::HighlightedText, highlight);
    selected.setColor(QPalette::Text, ink);
    selected.setColor(QPalette::PlaceholderText, ink);
    return selected;
}

void StatusBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_label, m_active, palette(), font());
}

} // namespace kiv
