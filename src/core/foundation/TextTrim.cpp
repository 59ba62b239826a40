#include "core/foundation/TextTrim.h"

namespace kiv {

QString trimmedBy(QStringView text, bool (*isBlank)(QChar))
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isBlank(text[start])) {
        ++start;
    }
    while (end > start && isBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(start, end - start).toString();
}

QString trimmedHorizontally(QStringView text)
{
    return trimmedBy(text, [](QChar character) { return character == u' ' || character == u'\t'; });
}

} // namespace kiv
