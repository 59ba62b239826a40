#include "app/support/WrappedText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace kiv::WrappedText {

int draw(QPainter *painter, const QString &text, const QFont &font, QPoint origin, int width, int lines)
{
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    int y = origin.y();
    painter->save();
    painter->setFont(font);
    for (int drawn = 0; drawn < lines; ++drawn) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        QString part = text.mid(line.textStart(), line.textLength());
        if (drawn == lines - 1) {
            part = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
        }
        painter->drawText(QRect(origin.x(), y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, part);
        y += metrics.height();
    }
    layout.endLayout();
    painter->restore();
    return y;
}

} // namespace kiv::WrappedText
