#include "app/support/WrappedText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

namespace kiv::WrappedText {

QStringList wrappedLines(const QString &text, const QFont &font, int width, int lines)
{
    // A line break in the text ends a line; the layout knows it only as a line separator.
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    const QFontMetrics metrics(font);
    QTextLayout layout(laidOut, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList wrapped;
    while (wrapped.size() < lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        const qsizetype end = line.textStart() + line.textLength();
        QString part;
        if (wrapped.size() == lines - 1 && end < laidOut.size()) {
            QString rest = laidOut.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            part = metrics.elidedText(rest, Qt::ElideRight, width);
        } else {
            part = laidOut.mid(line.textStart(), line.textLength());
            part.remove(QChar::LineSeparator);
        }
        wrapped << part;
    }
    layout.endLayout();
    return wrapped;
}

int draw(QPainter *painter, const QString &text, const QFont &font, QPoint origin, int width, int lines)
{
    const QFontMetrics metrics(font);
    int y = origin.y();
    painter->save();
    painter->setFont(font);
    for (const QString &part : wrappedLines(text, font, width, lines)) {
        painter->drawText(QRect(origin.x(), y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          part);
        y += metrics.height();
    }
    painter->restore();
    return y;
}

} // namespace kiv::WrappedText
