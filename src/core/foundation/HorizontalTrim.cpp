#include "core/foundation/HorizontalTrim.h"

namespace kiv {

namespace {

bool isBlank(QChar character)
{
    return character == u' ' || character == u'\t';
}

} // namespace

QString trimmedHorizontally(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

} // namespace kiv
