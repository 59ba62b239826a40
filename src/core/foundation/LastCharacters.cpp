#include "core/foundation/LastCharacters.h"

#include <QTextBoundaryFinder>

namespace kiv {

QString lastCharacters(const QString &text, qsizetype count)
{
    // Every character has at least one code unit, so a short text is whole.
    if (text.size() <= count) {
        return text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    for (qsizetype taken = 0; taken < count; ++taken) {
        if (finder.toPreviousBoundary() <= 0) {
            return text;
        }
    }
    return text.mid(finder.position());
}

} // namespace kiv
