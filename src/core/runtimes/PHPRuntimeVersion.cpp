#include "core/runtimes/PHPRuntimeVersion.h"

#include <limits>

namespace kiv {

namespace {

constexpr qsizetype longestVersionText = 48;

bool isAsciiDigit(QChar character)
{
    return character >= u'0' && character <= u'9';
}

/// Reads a decimal number at `position`: either a lone 0 or digits without a leading zero (a
/// leading zero is refused when `allowZero` is false, and so is 0 itself). Advances `position`.
std::optional<std::int64_t> readNumber(const QString &text, qsizetype &position, bool allowZero)
{
    const qsizetype start = position;
    std::int64_t value = 0;
    while (position < text.size() && isAsciiDigit(text[position])) {
        const int digit = text[position].unicode() - u'0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++position;
    }
    const qsizetype length = position - start;
    if (length == 0) {
        return std::nullopt;
    }
    if (text[start] == u'0' && (length > 1 || !allowZero)) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<PHPRuntimeVersion> PHPRuntimeVersion::parse(const QString &text)
{
    // A text of more UTF-16 units than the byte cap is certainly longer in UTF-8; a shorter one
    // with any non-ASCII character fails the grammar below anyway.
    if (text.size() > longestVersionText) {
        return std::nullopt;
    }
    PHPRuntimeVersion version;
    qsizetype position = 0;
    std::int64_t *numbers[] = {&version.major, &version.minor, &version.patch};
    for (int index = 0; index < 3; ++index) {
        if (index > 0) {
            if (position >= text.size() || text[position] != u'.') {
                return std::nullopt;
            }
            ++position;
        }
        const std::optional<std::int64_t> number = readNumber(text, position, true);
        if (!number) {
            return std::nullopt;
        }
        *numbers[index] = *number;
    }
    if (position == text.size()) {
        return version;
    }
    static const struct
    {
        QLatin1StringView word;
        Stage stage;
    } stageWords[] = {
        {QLatin1StringView("alpha"), Stage::alpha},
        {QLatin1StringView("beta"), Stage::beta},
        {QLatin1StringView("RC"), Stage::releaseCandidate},
    };
    const QStringView rest = QStringView(text).mid(position);
    for (const auto &candidate : stageWords) {
        if (!rest.startsWith(candidate.word)) {
            continue;
        }
        position += candidate.word.size();
        const std::optional<std::int64_t> sequence = readNumber(text, position, false);
        if (!sequence || position != text.size()) {
            return std::nullopt;
        }
        version.stage = candidate.stage;
        version.sequence = *sequence;
        return version;
    }
    return std::nullopt;
}

QString PHPRuntimeVersion::releaseLine() const
{
    return QString::number(major) + u'.' + QString::number(minor);
}

std::optional<QString> PHPRuntimeVersion::prereleaseLabel() const
{
    switch (stage) {
    case Stage::alpha:
        return QStringLiteral("Alpha ") + QString::number(sequence);
    case Stage::beta:
        return QStringLiteral("Beta ") + QString::number(sequence);
    case Stage::releaseCandidate:
        return QStringLiteral("RC ") + QString::number(sequence);
    case Stage::stable:
        break;
    }
    return std::nullopt;
}

std::optional<PHPRuntimeVersion::Stage> phpRuntimeStageFromRawValue(int rawValue)
{
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<PHPRuntimeVersion::Stage>(rawValue);
}

} // namespace kiv
