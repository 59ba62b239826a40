#include "core/foundation/FileNameOrder.h"

namespace kiv {

namespace {

bool isDigit(QChar character)
{
    return character >= QLatin1Char('0') && character <= QLatin1Char('9');
}

/// The run of digits or of other characters that starts at `position`.
QStringView runAt(QStringView text, qsizetype position)
{
    const bool digits = isDigit(text[position]);
    qsizetype end = position + 1;
    while (end < text.size() && isDigit(text[end]) == digits) {
        ++end;
    }
    return text.mid(position, end - position);
}

/// Digit runs by value: without leading zeros, a shorter run is a smaller number.
int compareNumbers(QStringView first, QStringView second)
{
    while (first.size() > 1 && first.front() == QLatin1Char('0')) {
        first = first.mid(1);
    }
    while (second.size() > 1 && second.front() == QLatin1Char('0')) {
        second = second.mid(1);
    }
    if (first.size() != second.size()) {
        return first.size() < second.size() ? -1 : 1;
    }
    return first.compare(second);
}

} // namespace

FileNameOrder::FileNameOrder()
{
    // Numbers are compared here, run by run: the collator's own numeric mode is missing in the
    // C locale that services and tests often run in.
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

bool FileNameOrder::operator()(const QString &first, const QString &second) const
{
    qsizetype left = 0;
    qsizetype right = 0;
    while (left < first.size() && right < second.size()) {
        const QStringView leftRun = runAt(first, left);
        const QStringView rightRun = runAt(second, right);
        const bool numbers = isDigit(leftRun.front()) && isDigit(rightRun.front());
        const int order = numbers ? compareNumbers(leftRun, rightRun) : m_collator.compare(leftRun, rightRun);
        if (order != 0) {
            return order < 0;
        }
        left += leftRun.size();
        right += rightRun.size();
    }
    return first.size() - left < second.size() - right;
}

} // namespace kiv
