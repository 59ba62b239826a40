// The text layer of the settings editor: recognising, reading and rewriting the four settings'
// assignment lines.
#include "core/foundation/TextTrim.h"
#include "core/php/InspectorPHPSettings.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/foundation/AsciiText.h"
#include "core/foundation/KIVError.h"

namespace kiv::InspectorPHPSettings {

namespace {

const QString inheritedPrefix = QStringLiteral("; Uses global default: ");

/// One line of ini text without its ending, and the ending: "\n", "\r\n", a lone "\r" (PHP ends
/// a line there too) or nothing for a last line without one.
struct Line
{
    QString content;
    QString ending;
};

/// The lines as PHP's ini reader sees them.
std::vector<Line> splitLines(const QString &text)
{
    std::vector<Line> lines;
    qsizetype start = 0;
    for (qsizetype index = 0; index < text.size(); ++index) {
        if (text[index] != u'\n' && text[index] != u'\r') {
            continue;
        }
        const qsizetype endingSize =
            text[index] == u'\r' && index + 1 < text.size() && text[index + 1] == u'\n' ? 2 : 1;
        lines.push_back({text.mid(start, index - start), text.mid(index, endingSize)});
        index += endingSize - 1;
        start = index + 1;
    }
    if (start < text.size()) {
        lines.push_back({text.mid(start), QString()});
    }
    return lines;
}

QString joined(const std::vector<Line> &lines)
{
    QString text;
    for (const Line &line : lines) {
        text += line.content + line.ending;
    }
    return text;
}

/// One recognised assignment line: line == prefix + quote + value + quote + suffix.
struct Assignment
{
    InspectorPHPSetting key;
    QString value;
    QString prefix;
    QString suffix;
    QString quote;
};

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

bool isBlankOrBreak(QChar c)
{
    return isBlank(c) || c == u'\r' || c == u'\n';
}

std::optional<Assignment> assignment(const QString &line)
{
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0) {
        return std::nullopt;
    }
    const std::optional<InspectorPHPSetting> key =
        inspectorPHPSettingFromRawValue(trimmedBy(line.left(equals), isBlank));
    if (!key) {
        return std::nullopt;
    }
    const qsizetype regionStart = equals + 1;
    qsizetype regionEnd = line.size();
    QChar openQuote;
    for (qsizetype index = regionStart; index < line.size(); ++index) {
        const QChar c = line[index];
        if (!openQuote.isNull()) {
            if (c == openQuote) {
                openQuote = QChar();
            }
        } else if (c == u'"' || c == u'\'') {
            openQuote = c;
        } else if (c == u';' || c == u'#') {
            regionEnd = index;
            break;
        }
    }
    const QString region = line.mid(regionStart, regionEnd - regionStart);
    const QString valueText = trimmedBy(region, isBlankOrBreak);
    qsizetype leading = 0;
    while (leading < region.size() && isBlank(region[leading])) {
        ++leading;
    }
    const qsizetype start = regionStart + leading;
    const qsizetype end = start + valueText.size();
    Assignment result{.key = *key, .value = valueText, .prefix = line.left(start), .suffix = line.mid(end)};
    if (valueText.size() > 1 && (valueText.front() == u'"' || valueText.front() == u'\'') &&
        valueText.back() == valueText.front()) {
        result.quote = valueText.front();
        result.value = valueText.mid(1, valueText.size() - 2);
    }
    return result;
}

bool opensPerDirectorySection(const QString &line)
{
    const QString text = trimmedBy(line, isBlankOrBreak);
    if (!text.startsWith(u'[')) {
        return false;
    }
    const qsizetype close = text.indexOf(u']');
    if (close < 0) {
        return false;
    }
    const QString name = text.mid(1, close - 1).toUpper();
    return name.size() >= 5 &&
           (name.startsWith(QLatin1String("PATH")) || name.startsWith(QLatin1String("HOST")));
}

/// The index of the first line of the per-directory region, or the number of lines.
std::size_t regionStart(const std::vector<Line> &lines)
{
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (opensPerDirectorySection(lines[index].content)) {
            return index;
        }
    }
    return lines.size();
}

[[noreturn]] void refuseSize(InspectorPHPSetting setting)
{
    throw KIVError(title(setting) +
                   QStringLiteral(" must be a number of bytes or a value such as 128M or 1G. Only "
                                  "memory limit accepts -1 for unlimited."));
}

} // namespace

QString normalized(const QString &typed, InspectorPHPSetting setting)
{
    const QString text = trimmedBy(typed, isBlankOrBreak).toUpper();
    if (setting == InspectorPHPSetting::executionTimeout) {
        bool fits = false;
        const qulonglong seconds = text.toULongLong(&fits);
        if (!isAsciiDigits(text) || !fits || seconds > std::numeric_limits<std::uint32_t>::max()) {
            throw KIVError(
                QStringLiteral("Execution timeout must be a whole number of seconds. Use 0 for unlimited."));
        }
        return QString::number(seconds);
    }
    if (setting == InspectorPHPSetting::memoryLimit && text == QLatin1String("-1")) {
        return text;
    }
    QString digits = text;
    QString unit;
    std::uint64_t multiplier = 1;
    if (!digits.isEmpty() && (digits.back() == u'K' || digits.back() == u'M' || digits.back() == u'G')) {
        unit = digits.back();
        multiplier = digits.back() == u'K'   ? 1024ULL
                     : digits.back() == u'M' ? 1024ULL * 1024
                                             : 1024ULL * 1024 * 1024;
        digits.chop(1);
    }
    if (!isAsciiDigits(digits)) {
        refuseSize(setting);
    }
    bool fits = false;
    const qulonglong number = digits.toULongLong(&fits);
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!fits || number > largest / multiplier) {
        throw KIVError(title(setting) + QStringLiteral(" is too large."));
    }
    return QString::number(number) + unit;
}

Values globalValues(const QString &text)
{
    const std::vector<Line> lines = splitLines(text);
    const std::size_t end = regionStart(lines);
    Values values;
    for (std::size_t index = 0; index < end; ++index) {
        if (const std::optional<Assignment> found = assignment(lines[index].content)) {
            values[found->key] = found->value;
        }
    }
    return values;
}

QString removingOverrides(const QString &text, const std::set<InspectorPHPSetting> &settings)
{
    std::vector<Line> lines = splitLines(text);
    const std::size_t end = regionStart(lines);
    for (std::size_t index = 0; index < end; ++index) {
        const std::optional<Assignment> found = assignment(lines[index].content);
        if (found && settings.contains(found->key)) {
            lines[index].content = inheritedPrefix + lines[index].content;
        }
    }
    return joined(lines);
}

QString editedText(const QString &text, const Values &values)
{
    Values normalizedValues;
    for (InspectorPHPSetting setting : allInspectorPHPSettings()) {
        if (const auto given = values.find(setting); given != values.end()) {
            normalizedValues[setting] = normalized(given->second, setting);
        }
    }
    std::vector<Line> lines = splitLines(text);
    const std::size_t region = regionStart(lines);
    std::map<InspectorPHPSetting, std::size_t> lastLine;
    for (std::size_t index = 0; index < region; ++index) {
        if (const std::optional<Assignment> found = assignment(lines[index].content)) {
            lastLine[found->key] = index;
        }
    }
    const QString lineEnding =
        text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    std::vector<Line> added;
    for (InspectorPHPSetting setting : allInspectorPHPSettings()) {
        const auto value = normalizedValues.find(setting);
        if (value == normalizedValues.end()) {
            continue;
        }
        if (const auto line = lastLine.find(setting); line != lastLine.end()) {
            const Assignment found = *assignment(lines[line->second].content);
            lines[line->second].content =
                found.prefix + found.quote + value->second + found.quote + found.suffix;
        } else {
            added.push_back({rawValue(setting) + QStringLiteral(" = ") + value->second, lineEnding});
        }
    }
    if (!added.empty()) {
        // A last line without an ending gets one, so the new lines start on lines of their own.
        if (region == lines.size() && !lines.empty() && lines.back().ending.isEmpty()) {
            lines.back().ending = lineEnding;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(region), added.begin(), added.end());
    }
    return joined(lines);
}

} // namespace kiv::InspectorPHPSettings
