#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <QIODevice>

#include "core/foundation/KIVError.h"
#include "core/profiling/InspectorProfiler.h"

namespace kiv::InspectorProfiler {

namespace {

constexpr std::size_t mostMetrics = 32;
constexpr std::size_t mostPositions = 8;
constexpr std::int64_t largestLine = 100'000'000;
constexpr double largestCounter = 9e18;
constexpr std::size_t mostFunctions = 100'000;
constexpr std::size_t mostCalls = 200'000;
constexpr std::size_t mostLines = 300'000;
constexpr std::size_t mostCostRecords = 1'000'000;

[[noreturn]] void fail(const char *sentence)
{
    throw KIVError(QString::fromUtf8(sentence));
}

/// The pieces of a line between runs of white space. By hand: a regular expression per cost line
/// took most of a large capture's parse.
QStringList piecesOf(QStringView text)
{
    QStringList pieces;
    qsizetype start = -1;
    for (qsizetype index = 0; index <= text.size(); ++index) {
        if (index == text.size() || text[index].isSpace()) {
            if (start >= 0) {
                pieces.append(text.mid(start, index - start).toString());
                start = -1;
            }
        } else if (start < 0) {
            start = index;
        }
    }
    return pieces;
}

bool isNumberCharacter(QChar character)
{
    return character.isNumber();
}

bool isDecimalDigit(QChar character)
{
    return character >= u'0' && character <= u'9';
}

/// The value of `digits` in `base` (10 or 16), or none when any character is not an ASCII digit
/// of that base or the value does not fit. Written out because Qt's conversions also take a
/// second "0x" in base 16 and group separators in decimals.
std::optional<std::uint64_t> digitsValue(QStringView digits, unsigned base)
{
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const QChar character : digits) {
        unsigned digit = 0;
        if (isDecimalDigit(character)) {
            digit = character.unicode() - u'0';
        } else if (base == 16 && character >= u'a' && character <= u'f') {
            digit = character.unicode() - u'a' + 10;
        } else if (base == 16 && character >= u'A' && character <= u'F') {
            digit = character.unicode() - u'A' + 10;
        } else {
            return std::nullopt;
        }
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

std::optional<std::uint64_t> unsignedNumber(QStringView text)
{
    if (text.startsWith(QLatin1String("0x"))) {
        return digitsValue(text.mid(2), 16);
    }
    return digitsValue(text, 10);
}

/// Whether `text` is a number in C notation: an optional sign, digits with at most one full stop
/// among or around them, and an optional exponent. Nothing else: no group separators, no
/// "inf" or "nan", no hexadecimal.
bool isDecimalNotation(QStringView text)
{
    qsizetype index = 0;
    const auto digitRun = [&text, &index] {
        const qsizetype start = index;
        while (index < text.size() && isDecimalDigit(text[index])) {
            ++index;
        }
        return index - start;
    };
    if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) {
        ++index;
    }
    qsizetype mantissa = digitRun();
    if (index < text.size() && text[index] == u'.') {
        ++index;
        mantissa += digitRun();
    }
    if (mantissa == 0) {
        return false;
    }
    if (index < text.size() && (text[index] == u'e' || text[index] == u'E')) {
        ++index;
        if (index < text.size() && (text[index] == u'+' || text[index] == u'-')) {
            ++index;
        }
        if (digitRun() == 0) {
            return false;
        }
    }
    return index == text.size();
}

/// `text` read as a floating-point number in C notation, whatever the process's locale.
std::optional<double> decimalNumber(QStringView text)
{
    if (!isDecimalNotation(text)) {
        return std::nullopt;
    }
    // from_chars takes no leading plus sign. The text is all ASCII by now; a counter is short, so
    // it is copied into the stack rather than a new array per counter.
    const QStringView digits = text.startsWith(u'+') ? text.mid(1) : text;
    char buffer[64];
    QByteArray longer;
    char *first = buffer;
    if (digits.size() > qsizetype(sizeof buffer)) {
        longer = digits.toLatin1();
        first = longer.data();
    } else {
        for (qsizetype index = 0; index < digits.size(); ++index) {
            buffer[index] = static_cast<char>(digits[index].unicode());
        }
    }
    const char *last = first + digits.size();
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

double counter(QStringView piece)
{
    std::optional<double> value;
    if (piece.startsWith(QLatin1String("0x"))) {
        if (const std::optional<std::uint64_t> number = unsignedNumber(piece)) {
            value = static_cast<double>(*number);
        }
    } else {
        value = decimalNumber(piece);
    }
    if (!value || !std::isfinite(*value) || std::fabs(*value) > largestCounter) {
        fail("The capture contains an invalid cost counter.");
    }
    return *value;
}

std::vector<double> counters(const QStringList &pieces, qsizetype from)
{
    std::vector<double> values;
    for (qsizetype index = from; index < pieces.size(); ++index) {
        values.push_back(counter(pieces[index]));
    }
    return values;
}

std::vector<std::uint64_t> decodePositions(const QStringList &pieces, qsizetype count,
                                           const std::vector<std::uint64_t> &previous)
{
    std::vector<std::uint64_t> positions;
    for (qsizetype index = 0; index < count; ++index) {
        const QString &piece = pieces[index];
        const std::uint64_t base =
            static_cast<std::size_t>(index) < previous.size() ? previous[static_cast<std::size_t>(index)] : 0;
        if (piece == QLatin1String("*")) {
            positions.push_back(base);
            continue;
        }
        const bool plus = piece.startsWith(u'+');
        const bool minus = piece.startsWith(u'-');
        const std::optional<std::uint64_t> number =
            unsignedNumber(plus || minus ? QStringView(piece).mid(1) : QStringView(piece));
        if (!number) {
            fail("The capture contains an invalid source position.");
        }
        if (plus) {
            if (*number > std::numeric_limits<std::uint64_t>::max() - base) {
                fail("The capture contains an overflowing source position.");
            }
            positions.push_back(base + *number);
        } else if (minus) {
            if (*number > base) {
                fail("The capture contains a negative source position.");
            }
            positions.push_back(base - *number);
        } else {
            positions.push_back(*number);
        }
    }
    return positions;
}

void add(std::vector<double> &into, const std::vector<double> &costs)
{
    for (std::size_t index = 0; index < into.size() && index < costs.size(); ++index) {
        into[index] += costs[index];
    }
}

/// One parse's working state.
class Parser
{
public:
    InspectorProfile run(QByteArrayView utf8);
    InspectorProfile run(QIODevice &source);

private:
    void feed(QByteArrayView utf8Line);
    InspectorProfile finish();
    void line(QStringView line);
    void keyLine(QStringView line);
    void costLine(QStringView line);
    void pendingCall(const QString &value);
    QString name(const QString &value, std::map<QString, QString> &table);
    InspectorProfileFunction &ensure(const QString &name, const QString &file);
    std::optional<std::int64_t> lineNumber(const std::vector<std::uint64_t> &positions) const;

    struct PendingCall
    {
        double count = 0;
        std::vector<std::uint64_t> target;
    };

    std::vector<QString> m_metrics;
    QStringList m_positionNames{QStringLiteral("line")};
    std::vector<std::uint64_t> m_previous{0};
    std::map<QString, QString> m_fileNames;
    std::map<QString, QString> m_functionNames;
    QString m_currentFile;
    QString m_functionName;
    QString m_functionFile;
    QString m_callName;
    QString m_callFile;
    std::optional<PendingCall> m_pending;
    std::vector<double> m_summary;
    QString m_command;
    QString m_creator;
    std::map<QString, InspectorProfileFunction> m_functions;
    std::map<QString, InspectorProfileCall> m_calls;
    std::map<QString, InspectorProfileLine> m_lines;
    std::size_t m_costRecords = 0;
};

InspectorProfile Parser::run(QByteArrayView utf8)
{
    if (utf8.size() > largestText) {
        fail("The profiling capture exceeds 32 MB.");
    }
    for (qsizetype start = 0; start <= utf8.size();) {
        qsizetype end = utf8.indexOf('\n', start);
        if (end < 0) {
            end = utf8.size();
        }
        feed(utf8.sliced(start, end - start));
        start = end + 1;
    }
    return finish();
}

InspectorProfile Parser::run(QIODevice &source)
{
    // Read a line at a time: holding the whole capture would cost as much as the file again.
    qint64 read = 0;
    while (!source.atEnd()) {
        QByteArray next = source.readLine();
        if (next.isEmpty() && source.atEnd()) {
            break;
        }
        if (next.isEmpty()) {
            fail("The profiling capture could not be read.");
        }
        read += next.size();
        if (read > largestText) {
            fail("The profiling capture exceeds 32 MB.");
        }
        if (next.endsWith('\n')) {
            next.chop(1);
        }
        feed(next);
    }
    return finish();
}

void Parser::feed(QByteArrayView utf8Line)
{
    // Decoded one line at a time: the whole text decoded at once would take twice the file's size.
    const QString text = QString::fromUtf8(utf8Line);
    line(QStringView(text).trimmed());
}

InspectorProfile Parser::finish()
{
    if (m_metrics.empty() || m_costRecords == 0 || m_pending) {
        fail("This is not a complete Cachegrind or Callgrind capture.");
    }
    InspectorProfile profile;
    profile.command = m_command;
    profile.creator = m_creator;
    profile.metrics = m_metrics;
    for (std::size_t metric = 0; metric < m_metrics.size(); ++metric) {
        double total = 0;
        if (metric < m_summary.size()) {
            total = m_summary[metric];
        } else {
            for (const auto &[id, function] : m_functions) {
                total += function.selfCosts[metric];
            }
        }
        profile.totals.push_back(total);
    }
    for (auto &[id, function] : m_functions) {
        profile.functions.push_back(std::move(function));
    }
    // The maps are keyed by id already; only the functions need their own order.
    std::stable_sort(profile.functions.begin(), profile.functions.end(),
                     [](const InspectorProfileFunction &first, const InspectorProfileFunction &second) {
                         return first.totalCosts[0] != second.totalCosts[0]
                                    ? first.totalCosts[0] > second.totalCosts[0]
                                    : first.id() < second.id();
                     });
    for (auto &[id, call] : m_calls) {
        profile.calls.push_back(std::move(call));
    }
    for (auto &[id, record] : m_lines) {
        profile.lines.push_back(std::move(record));
    }
    return profile;
}

void Parser::line(QStringView line)
{
    if (line.isEmpty() || line.startsWith(u'#')) {
        return;
    }
    if (line.startsWith(QLatin1String("events:"))) {
        const QStringList names = piecesOf(line.mid(7));
        const std::vector<QString> metrics(names.begin(), names.end());
        if (names.isEmpty() || static_cast<std::size_t>(names.size()) > mostMetrics ||
            (!m_metrics.empty() && metrics != m_metrics)) {
            fail("This capture changes its event metrics between parts.");
        }
        m_metrics = metrics;
        return;
    }
    if (line.startsWith(QLatin1String("positions:"))) {
        const QStringList names = piecesOf(line.mid(10));
        const std::set<QString> distinct(names.begin(), names.end());
        if (names.isEmpty() || static_cast<std::size_t>(names.size()) > mostPositions ||
            distinct.size() != static_cast<std::size_t>(names.size())) {
            fail("The capture contains invalid position columns.");
        }
        m_positionNames = names;
        m_previous.assign(static_cast<std::size_t>(names.size()), 0);
        if (m_pending) {
            m_pending->target.assign(m_pending->target.size(), 0);
        }
        return;
    }
    if (line.startsWith(QLatin1String("cmd:"))) {
        m_command = line.mid(4).trimmed().toString();
        return;
    }
    if (line.startsWith(QLatin1String("creator:"))) {
        m_creator = line.mid(8).trimmed().toString();
        return;
    }
    if (line.startsWith(QLatin1String("summary:")) || line.startsWith(QLatin1String("totals:"))) {
        m_summary = counters(piecesOf(line), 1);
        return;
    }
    if (!line.contains(u'=')) {
        const QChar first = line.front();
        if (isNumberCharacter(first) || first == u'+' || first == u'-' || first == u'*') {
            costLine(line);
        }
        return; // version, pid, part, desc and other header lines
    }
    keyLine(line);
}

void Parser::keyLine(QStringView line)
{
    if (m_pending) {
        fail("A profiling call is missing its cost record.");
    }
    const qsizetype equals = line.indexOf(u'=');
    const QStringView key = line.left(equals);
    const QString value = line.mid(equals + 1).trimmed().toString();
    if (key == QLatin1String("fl") || key == QLatin1String("fi") || key == QLatin1String("fe")) {
        m_currentFile = name(value, m_fileNames);
    } else if (key == QLatin1String("fn")) {
        m_functionName = name(value, m_functionNames);
        m_functionFile = m_currentFile;
        m_callFile = m_currentFile;
        m_callName.clear();
    } else if (key == QLatin1String("cfl") || key == QLatin1String("cfi")) {
        m_callFile = name(value, m_fileNames);
    } else if (key == QLatin1String("cfn")) {
        m_callName = name(value, m_functionNames);
    } else if (key == QLatin1String("calls")) {
        pendingCall(value);
    }
}

QString Parser::name(const QString &value, std::map<QString, QString> &table)
{
    const qsizetype close = value.indexOf(u')');
    if (!value.startsWith(u'(') || close < 0) {
        return value;
    }
    const QString id = value.mid(1, close - 1);
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), isNumberCharacter)) {
        return value;
    }
    const QString named = value.mid(close + 1).trimmed();
    if (!named.isEmpty()) {
        table[id] = named;
        return named;
    }
    const auto known = table.find(id);
    if (known == table.end()) {
        fail("The capture references an unknown compressed function or file name.");
    }
    return known->second;
}

void Parser::pendingCall(const QString &value)
{
    const QStringList pieces = piecesOf(value);
    if (pieces.isEmpty()) {
        fail("The capture contains an invalid call count.");
    }
    const std::optional<double> read = decimalNumber(pieces.front());
    const double count = read.value_or(-1);
    if (!std::isfinite(count) || count < 0 || count > largestCounter) {
        fail("The capture contains an invalid call count.");
    }
    QStringList target = pieces.mid(1);
    const bool lineOnly = m_positionNames == QStringList{QStringLiteral("line")};
    if (lineOnly && target.size() == 2 && target[1] == QLatin1String("0")) {
        target = target.mid(0, 1);
    }
    if (target.size() != m_positionNames.size()) {
        fail("A profiling call has incomplete target positions.");
    }
    m_pending = PendingCall{count, decodePositions(target, target.size(), m_previous)};
}

std::optional<std::int64_t> Parser::lineNumber(const std::vector<std::uint64_t> &positions) const
{
    const qsizetype column = m_positionNames.indexOf(QStringLiteral("line"));
    if (column < 0 || static_cast<std::size_t>(column) >= positions.size()) {
        return std::nullopt;
    }
    const std::uint64_t value = positions[static_cast<std::size_t>(column)];
    if (value < 1 || value > static_cast<std::uint64_t>(largestLine)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

InspectorProfileFunction &Parser::ensure(const QString &name, const QString &file)
{
    const QString id = InspectorProfileFunction::identifier(file, name);
    auto found = m_functions.find(id);
    if (found == m_functions.end()) {
        const std::vector<double> zeros(m_metrics.size(), 0.0);
        InspectorProfileFunction function{.name = name,
                                          .file = file,
                                          .calls = 0,
                                          .selfCosts = zeros,
                                          .totalCosts = zeros,
                                          .line = std::nullopt};
        found = m_functions.emplace(id, std::move(function)).first;
    }
    return found->second;
}

void Parser::costLine(QStringView text)
{
    if (m_metrics.empty() || m_functionName.isEmpty()) {
        fail("The capture has costs without a function or event header.");
    }
    const QStringList pieces = piecesOf(text);
    const qsizetype columns = m_positionNames.size();
    if (pieces.size() < columns) {
        fail("The capture contains an incomplete cost line.");
    }
    const std::vector<std::uint64_t> positions = decodePositions(pieces, columns, m_previous);
    const std::optional<std::int64_t> line = lineNumber(positions);
    const std::optional<std::int64_t> targetLine = m_pending ? lineNumber(m_pending->target) : std::nullopt;
    std::vector<double> costs = counters(pieces, columns);
    if (costs.size() > m_metrics.size()) {
        fail("The capture has more counters than declared event metrics.");
    }
    costs.resize(m_metrics.size(), 0.0);

    const QString functionID = InspectorProfileFunction::identifier(m_functionFile, m_functionName);
    {
        InspectorProfileFunction &function = ensure(m_functionName, m_functionFile);
        add(function.totalCosts, costs);
        if (line && m_currentFile == m_functionFile) {
            function.line = function.line ? std::min(*function.line, *line) : *line;
        }
        if (!m_pending) {
            add(function.selfCosts, costs);
        }
    }
    if (line) {
        const QString key =
            InspectorProfileLine{.functionID = functionID, .file = m_currentFile, .line = *line}.id();
        auto record = m_lines.find(key);
        if (record == m_lines.end()) {
            const std::vector<double> zeros(m_metrics.size(), 0.0);
            InspectorProfileLine fresh{.functionID = functionID,
                                       .file = m_currentFile,
                                       .line = *line,
                                       .selfCosts = zeros,
                                       .totalCosts = zeros};
            record = m_lines.emplace(key, std::move(fresh)).first;
        }
        add(record->second.totalCosts, costs);
        if (!m_pending) {
            add(record->second.selfCosts, costs);
        }
    }
    if (m_pending) {
        if (m_callName.isEmpty()) {
            fail("A profiling call has no target function.");
        }
        InspectorProfileFunction &callee =
            ensure(m_callName, m_callFile.isEmpty() ? m_currentFile : m_callFile);
        callee.calls += m_pending->count;
        if (targetLine) {
            callee.line = callee.line ? std::min(*callee.line, *targetLine) : *targetLine;
        }
        InspectorProfileCall call{.callerID = functionID,
                                  .calleeID = callee.id(),
                                  .sourceFile = m_currentFile,
                                  .sourceLine = line,
                                  .targetLine = targetLine,
                                  .count = m_pending->count,
                                  .costs = costs};
        const QString id = call.id();
        if (const auto existing = m_calls.find(id); existing != m_calls.end()) {
            existing->second.count += call.count;
            add(existing->second.costs, costs);
        } else {
            m_calls.emplace(id, std::move(call));
        }
        m_pending.reset();
    }
    ++m_costRecords;
    if (m_functions.size() > mostFunctions || m_calls.size() > mostCalls || m_lines.size() > mostLines ||
        m_costRecords > mostCostRecords) {
        fail("This capture contains too many functions or cost records.");
    }
    m_previous = positions;
}

} // namespace

InspectorProfile parse(const QString &text)
{
    return parse(QByteArrayView(text.toUtf8()));
}

InspectorProfile parse(QByteArrayView utf8)
{
    Parser parser;
    return parser.run(utf8);
}

InspectorProfile parse(QIODevice &source)
{
    Parser parser;
    return parser.run(source);
}

} // namespace kiv::InspectorProfiler
