#pragma once

#include <algorithm>

#include <QChar>
#include <QStringView>

namespace kiv {

/// "0" to "9" only: the digits of versions, numbers and names that programs write, never another
/// script's digits.
inline bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

/// At least one character, all of them `isAsciiDigit`.
inline bool isAsciiDigits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

/// White space as C's `isspace` and a pattern's `\s` see it in ASCII: space, tab, line feed,
/// vertical tab, form feed and carriage return.
inline bool isAsciiSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

} // namespace kiv
