#include "core/foundation/PerceivedText.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace kiv::PerceivedText {

qsizetype length(QStringView text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

QString leading(const QString &text, qsizetype count)
{
    if (text.size() <= count) {
        return text; // every perceived character takes at least one code unit
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            break;
        }
        end = next;
    }
    return text.left(end);
}

bool hasControlCharacter(QStringView text)
{
    for (const char32_t codePoint : text.toUcs4()) {
        const QChar::Category category = QChar::category(codePoint);
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            return true;
        }
    }
    return false;
}

QString singleLine(QStringView text)
{
    QList<uint> codePoints = text.toUcs4();
    for (uint &codePoint : codePoints) {
        const QChar::Category category = QChar::category(static_cast<char32_t>(codePoint));
        if (category == QChar::Other_Control || category == QChar::Other_Format) {
            codePoint = u' ';
        }
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()), codePoints.size())
        .simplified();
}

} // namespace kiv::PerceivedText
