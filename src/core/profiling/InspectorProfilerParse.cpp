#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include <QHashFunctions>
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

/// The pieces of a line between runs of white space, as views into it, into `pieces` (cleared
/// first, so that one vector serves every line). By hand: a regular expression per cost line took
/// most of a large capture's parse, and a string per piece most of the rest.
void piecesOf(QStringView text, std::vector<QStringView> &pieces)
{
    pieces.clear();
    qsizetype start = -1;
    for (qsizetype index = 0; index <= text.size(); ++index) {
        if (index == text.size() || text[index].isSpace()) {
            if (start >= 0) {
                pieces.push_back(text.mid(start, index - start));
                start = -1;
            }
        } else if (start < 0) {
            start = index;
        }
    }
}

std::vector<QStringView> piecesOf(QStringView text)
{
    std::vector<QStringView> pieces;
    piecesOf(text, pieces);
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

void counters(const std::vector<QStringView> &pieces, std::size_t from, std::vector<double> &values)
{
    values.clear();
    for (std::size_t index = from; index < pieces.size(); ++index) {
        values.push_back(counter(pieces[index]));
    }
}

void decodePositions(const std::vector<QStringView> &pieces, std::size_t count,
                     const std::vector<std::uint64_t> &previous, std::vector<std::uint64_t> &positions)
{
    positions.clear();
    for (std::size_t index = 0; index < count; ++index) {
        const QStringView piece = pieces[index];
        const std::uint64_t base = index < previous.size() ? previous[index] : 0;
        if (piece == u'*') {
            positions.push_back(base);
            continue;
        }
        const bool plus = piece.startsWith(u'+');
        const bool minus = piece.startsWith(u'-');
        const std::optional<std::uint64_t> number = unsignedNumber(plus || minus ? piece.mid(1) : piece);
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
}

void add(std::vector<double> &into, const std::vector<double> &costs)
{
    for (std::size_t index = 0; index < into.size() && index < costs.size(); ++index) {
        into[index] += costs[index];
    }
}

/// Hashing and comparing views against stored strings, so that a lookup never builds a string.
struct ViewHash
{
    using is_transparent = void;
    std::size_t operator()(QStringView text) const { return qHash(text); }
};
template <typename Value> using StringTable = std::unordered_map<QString, Value, ViewHash, std::equal_to<>>;

/// Two texts joined from pieces compared as the joined strings would be, without joining them:
/// records are ordered by their ids, and building every id only to sort would cost more memory
/// than the records themselves.
int compareJoined(std::span<const QStringView> first, std::span<const QStringView> second)
{
    std::size_t firstPiece = 0;
    std::size_t secondPiece = 0;
    qsizetype firstAt = 0;
    qsizetype secondAt = 0;
    while (true) {
        while (firstPiece < first.size() && firstAt == first[firstPiece].size()) {
            ++firstPiece;
            firstAt = 0;
        }
        while (secondPiece < second.size() && secondAt == second[secondPiece].size()) {
            ++secondPiece;
            secondAt = 0;
        }
        const bool firstEnded = firstPiece == first.size();
        const bool secondEnded = secondPiece == second.size();
        if (firstEnded || secondEnded) {
            return int(!firstEnded) - int(!secondEnded);
        }
        const qsizetype length =
            std::min(first[firstPiece].size() - firstAt, second[secondPiece].size() - secondAt);
        const int order =
            first[firstPiece].mid(firstAt, length).compare(second[secondPiece].mid(secondAt, length));
        if (order != 0) {
            return order;
        }
        firstAt += length;
        secondAt += length;
    }
}

constexpr QChar idSeparator(u'\x01');
const QStringView idSeparatorText(&idSeparator, 1);

/// Sorts `records` by `compare` (their ids' order) and merges those with equal ids into the first
/// of them, as a table keyed by the id would have.
template <typename Record, typename Compare, typename Merge>
void sortAndMerge(std::vector<Record> &records, Compare compare, Merge merge)
{
    std::stable_sort(records.begin(), records.end(), [&compare](const Record &first, const Record &second) {
        return compare(first, second) < 0;
    });
    std::size_t kept = 0;
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (kept > 0 && compare(records[kept - 1], records[index]) == 0) {
            merge(records[kept - 1], records[index]);
        } else {
            if (kept != index) {
                records[kept] = std::move(records[index]);
            }
            ++kept;
        }
    }
    records.resize(kept);
}

/// Positions of records by their keys, in one open-addressed table of positions: a large
/// capture looks a line record and a call record up for nearly every cost line, and the standard
/// map's node per record cost a quarter of the parse. The keys stay in the records.
class PositionTable
{
public:
    /// The position whose key `matches`, or none. `hash` is the key's.
    template <typename Matches> std::optional<std::uint32_t> find(std::uint64_t hash, Matches matches) const
    {
        if (m_slots.empty()) {
            return std::nullopt;
        }
        for (std::size_t slot = hash & m_mask;; slot = (slot + 1) & m_mask) {
            const std::uint32_t stored = m_slots[slot];
            if (stored == 0) {
                return std::nullopt;
            }
            if (matches(stored - 1)) {
                return stored - 1;
            }
        }
    }

    /// Keeps `position` under `hash`; `hashAt` gives the hash of a kept position when the table grows.
    template <typename HashAt> void insert(std::uint64_t hash, std::uint32_t position, HashAt hashAt)
    {
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow(hashAt);
        }
        place(hash, position);
        ++m_count;
    }

private:
    void place(std::uint64_t hash, std::uint32_t position)
    {
        std::size_t slot = hash & m_mask;
        while (m_slots[slot] != 0) {
            slot = (slot + 1) & m_mask;
        }
        m_slots[slot] = position + 1;
    }
    template <typename HashAt> void grow(HashAt hashAt)
    {
        const std::size_t size = m_slots.empty() ? 1024 : m_slots.size() * 2;
        m_slots.assign(size, 0);
        m_mask = size - 1;
        for (std::uint32_t position = 0; position < m_count; ++position) {
            place(hashAt(position), position);
        }
    }

    std::vector<std::uint32_t> m_slots; ///< position + 1; 0 is a free slot
    std::size_t m_mask = 0;
    std::uint32_t m_count = 0;
};

/// Mixes the fields of a key into one hash (the finaliser of SplitMix64 over each).
std::uint64_t mixedHash(std::initializer_list<std::uint64_t> fields)
{
    std::uint64_t hash = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t field : fields) {
        hash ^= field + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
        hash ^= hash >> 30;
        hash *= 0xBF58476D1CE4E5B9ULL;
        hash ^= hash >> 27;
        hash *= 0x94D049BB133111EBULL;
        hash ^= hash >> 31;
    }
    return hash;
}

std::uint32_t decimalDigits(std::uint64_t value)
{
    std::uint32_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

/// How the decimal texts of two numbers compare as texts, without writing them: negative,
/// zero or positive, or `shorterFirst` (-2) or `shorterSecond` (2) when one text is the other's
/// beginning (then the text that goes on decides).
constexpr int textIsPrefixOfSecond = -2;
constexpr int secondIsPrefixOfText = 2;
int compareDecimalTexts(std::uint64_t first, std::uint64_t second)
{
    std::uint32_t firstDigits = decimalDigits(first);
    std::uint32_t secondDigits = decimalDigits(second);
    // The shorter one's digits against as many leading digits of the longer one.
    std::uint64_t longer = firstDigits < secondDigits ? second : first;
    for (std::uint32_t extra = firstDigits < secondDigits ? secondDigits - firstDigits
                                                          : firstDigits - secondDigits;
         extra > 0; --extra) {
        longer /= 10;
    }
    const std::uint64_t shorter = firstDigits < secondDigits ? first : second;
    if (shorter != longer) {
        const bool firstSmaller = firstDigits < secondDigits ? shorter < longer : longer < shorter;
        return firstSmaller ? -1 : 1;
    }
    if (firstDigits == secondDigits) {
        return 0;
    }
    return firstDigits < secondDigits ? textIsPrefixOfSecond : secondIsPrefixOfText;
}

/// The order of two numbers' decimal texts that end where they end.
int compareDecimalEnds(std::uint64_t first, std::uint64_t second)
{
    const int order = compareDecimalTexts(first, second);
    return order == textIsPrefixOfSecond ? -1 : order == secondIsPrefixOfText ? 1 : order;
}

/// The order of the texts "<first source>:<first target>" and "<second source>:<second target>".
int compareLinePairTexts(std::uint64_t firstSource, std::uint64_t firstTarget, std::uint64_t secondSource,
                         std::uint64_t secondTarget)
{
    const int order = compareDecimalTexts(firstSource, secondSource);
    if (order == 0) {
        return compareDecimalEnds(firstTarget, secondTarget);
    }
    // Where one source ends, its ':' comes after any digit of the other.
    return order == textIsPrefixOfSecond ? 1 : order == secondIsPrefixOfText ? -1 : order;
}

/// The rank of each text in the order QStringView::compare gives them; equal texts share one.
std::vector<std::uint32_t> textRanks(const std::vector<QString> &texts)
{
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    std::sort(order.begin(), order.end(), [&texts](std::uint32_t first, std::uint32_t second) {
        return QStringView(texts[first]).compare(texts[second]) < 0;
    });
    std::vector<std::uint32_t> ranks(texts.size());
    std::uint32_t rank = 0;
    for (std::size_t index = 0; index < order.size(); ++index) {
        if (index > 0 && texts[order[index]] != texts[order[index - 1]]) {
            ++rank;
        }
        ranks[order[index]] = rank;
    }
    return ranks;
}

int compareNumbers(std::uint32_t first, std::uint32_t second)
{
    return first < second ? -1 : first > second ? 1 : 0;
}

/// One parse's working state. Every file and function name is interned once and then handled as
/// its number, so that a cost line costs no string work beyond splitting it.
class Parser
{
public:
    InspectorProfile run(QByteArrayView utf8);
    InspectorProfile run(QIODevice &source);

private:
    using Name = std::uint32_t;
    using FunctionIndex = std::uint32_t;

    struct PendingCall
    {
        double count = 0;
        std::vector<std::uint64_t> target;
    };

    /// A call site while parsing: the line numbers are 0 where the capture gives none (no line
    /// is numbered 0).
    struct CallKey
    {
        FunctionIndex caller = 0;
        FunctionIndex callee = 0;
        Name file = 0;
        std::int64_t sourceLine = 0;
        std::int64_t targetLine = 0;
        bool operator==(const CallKey &) const = default;
    };
    struct LineKey
    {
        FunctionIndex function = 0;
        Name file = 0;
        std::int64_t line = 0;
        bool operator==(const LineKey &) const = default;
    };
    static std::uint64_t hashOf(const CallKey &key)
    {
        return mixedHash({(std::uint64_t(key.caller) << 32) | key.callee, key.file,
                          static_cast<std::uint64_t>(key.sourceLine),
                          static_cast<std::uint64_t>(key.targetLine)});
    }
    static std::uint64_t hashOf(const LineKey &key)
    {
        return mixedHash(
            {(std::uint64_t(key.function) << 32) | key.file, static_cast<std::uint64_t>(key.line)});
    }

    void feed(QByteArrayView utf8Line);
    InspectorProfile finish();
    void line(QStringView line);
    void keyLine(QStringView line);
    void costLine(QStringView line);
    void pendingCall(QStringView value);
    Name intern(QStringView text);
    Name name(QStringView value, StringTable<Name> &table);
    FunctionIndex ensure(Name name, Name file);
    std::optional<std::int64_t> lineNumber(const std::vector<std::uint64_t> &positions) const;
    void addCall(const CallKey &key, double count, const std::vector<double> &costs);
    void addLine(const LineKey &key, const std::vector<double> &costs, bool self);
    std::vector<InspectorProfileCall> finishedCalls();
    std::vector<InspectorProfileLine> finishedLines();
    /// Whether every name is free of U+0000 and U+0001, the separators inside and between the
    /// pieces of a record's id: then ids compare as their pieces do one after the other, and
    /// records are ordered by the ranks of their pieces instead of by their texts.
    bool piecesOrderIds() const { return m_separatorFreeNames; }

    std::vector<QString> m_metrics;
    QStringList m_positionNames{QStringLiteral("line")};
    qsizetype m_lineColumn = 0;
    std::vector<std::uint64_t> m_previous{0};

    /// The interned names; number 0 is the empty name.
    std::vector<QString> m_names{QString()};
    StringTable<Name> m_nameNumbers{{QString(), 0}};
    StringTable<Name> m_fileNames;
    StringTable<Name> m_functionNames;
    Name m_currentFile = 0;
    Name m_functionName = 0;
    Name m_functionFile = 0;
    Name m_callName = 0;
    Name m_callFile = 0;

    std::optional<PendingCall> m_pending;
    std::vector<double> m_summary;
    QString m_command;
    QString m_creator;

    std::vector<InspectorProfileFunction> m_functions;
    std::vector<QString> m_functionIDs;
    /// By id, not by name pair: a name holding the separator may give two pairs one id.
    StringTable<FunctionIndex> m_functionByID;
    std::unordered_map<std::uint64_t, FunctionIndex> m_functionByNames;
    std::vector<std::pair<CallKey, InspectorProfileCall>> m_calls;
    PositionTable m_callByKey;
    std::vector<std::pair<LineKey, InspectorProfileLine>> m_lines;
    PositionTable m_lineByKey;
    bool m_separatorFreeNames = true;
    /// The function of the last lookup by names: cost lines of one function follow each other.
    std::uint64_t m_lastNames = ~std::uint64_t(0);
    FunctionIndex m_lastFunction = 0;
    std::size_t m_costRecords = 0;

    // Reused from line to line, so that a line allocates nothing once the parse is warm.
    QString m_text;
    std::vector<QStringView> m_pieces;
    std::vector<std::uint64_t> m_positions;
    std::vector<double> m_costs;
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
    // Read in blocks and split here: holding the whole capture would cost as much as the file
    // again, and a buffer per line would cost an allocation per line.
    constexpr qint64 block = 1 << 20;
    QByteArray carried;
    qint64 read = 0;
    while (true) {
        const qsizetype kept = carried.size();
        carried.resize(kept + block);
        const qint64 got = source.read(carried.data() + kept, block);
        if (got < 0) {
            fail("The profiling capture could not be read.");
        }
        carried.resize(kept + got);
        read += got;
        if (read > largestText) {
            fail("The profiling capture exceeds 32 MB.");
        }
        const bool ended = got == 0;
        qsizetype start = 0;
        for (qsizetype end = carried.indexOf('\n'); end >= 0; end = carried.indexOf('\n', start)) {
            feed(QByteArrayView(carried).sliced(start, end - start));
            start = end + 1;
        }
        if (ended) {
            feed(QByteArrayView(carried).sliced(start));
            break;
        }
        carried.remove(0, start);
    }
    return finish();
}

void Parser::feed(QByteArrayView utf8Line)
{
    // Decoded one line at a time: the whole text decoded at once would take twice the file's size.
    // An ASCII line, nearly every one, is widened into the same buffer each time.
    const bool ascii = std::all_of(utf8Line.begin(), utf8Line.end(),
                                   [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    if (ascii) {
        m_text.resize(utf8Line.size());
        char16_t *into = reinterpret_cast<char16_t *>(m_text.data());
        for (const char byte : utf8Line) {
            *into++ = static_cast<char16_t>(byte);
        }
    } else {
        m_text = QString::fromUtf8(utf8Line);
    }
    line(QStringView(m_text).trimmed());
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
            // Summed in the order of the functions' ids, as the totals have always been.
            std::vector<FunctionIndex> byID(m_functions.size());
            for (FunctionIndex index = 0; index < byID.size(); ++index) {
                byID[index] = index;
            }
            std::sort(byID.begin(), byID.end(), [this](FunctionIndex first, FunctionIndex second) {
                return m_functionIDs[first] < m_functionIDs[second];
            });
            for (const FunctionIndex index : byID) {
                total += m_functions[index].selfCosts[metric];
            }
        }
        profile.totals.push_back(total);
    }
    profile.calls = finishedCalls();
    profile.lines = finishedLines();
    std::vector<FunctionIndex> order(m_functions.size());
    for (FunctionIndex index = 0; index < order.size(); ++index) {
        order[index] = index;
    }
    std::sort(order.begin(), order.end(), [this](FunctionIndex first, FunctionIndex second) {
        const double firstCost = m_functions[first].totalCosts[0];
        const double secondCost = m_functions[second].totalCosts[0];
        return firstCost != secondCost ? firstCost > secondCost
                                       : m_functionIDs[first] < m_functionIDs[second];
    });
    profile.functions.reserve(order.size());
    for (const FunctionIndex index : order) {
        profile.functions.push_back(std::move(m_functions[index]));
    }
    return profile;
}

std::vector<InspectorProfileCall> Parser::finishedCalls()
{
    using Entry = std::pair<CallKey, InspectorProfileCall>;
    const auto merge = [](Entry &into, const Entry &from) {
        into.second.count += from.second.count;
        add(into.second.costs, from.second.costs);
    };
    if (piecesOrderIds()) {
        const std::vector<std::uint32_t> functionRanks = textRanks(m_functionIDs);
        const std::vector<std::uint32_t> nameRanks = textRanks(m_names);
        sortAndMerge(
            m_calls,
            [&functionRanks, &nameRanks](const Entry &first, const Entry &second) {
                const CallKey &one = first.first;
                const CallKey &other = second.first;
                if (const int order =
                        compareNumbers(functionRanks[one.caller], functionRanks[other.caller])) {
                    return order;
                }
                if (const int order =
                        compareNumbers(functionRanks[one.callee], functionRanks[other.callee])) {
                    return order;
                }
                if (const int order = compareNumbers(nameRanks[one.file], nameRanks[other.file])) {
                    return order;
                }
                return compareLinePairTexts(static_cast<std::uint64_t>(one.sourceLine),
                                            static_cast<std::uint64_t>(one.targetLine),
                                            static_cast<std::uint64_t>(other.sourceLine),
                                            static_cast<std::uint64_t>(other.targetLine));
            },
            merge);
    } else {
        std::vector<QString> lineTexts;
        lineTexts.reserve(m_calls.size());
        for (auto &[key, call] : m_calls) {
            // The number stands in for the record's position once the records are moved by sorting.
            const auto position = static_cast<std::int64_t>(lineTexts.size());
            lineTexts.push_back(QString::number(key.sourceLine) + QLatin1Char(':') +
                                QString::number(key.targetLine));
            key.sourceLine = position;
        }
        const auto pieces = [&lineTexts](const Entry &entry) {
            const InspectorProfileCall &call = entry.second;
            return std::array<QStringView, 7>{call.callerID,
                                              idSeparatorText,
                                              call.calleeID,
                                              idSeparatorText,
                                              call.sourceFile,
                                              idSeparatorText,
                                              lineTexts[static_cast<std::size_t>(entry.first.sourceLine)]};
        };
        sortAndMerge(
            m_calls,
            [&pieces](const Entry &first, const Entry &second) {
                return compareJoined(pieces(first), pieces(second));
            },
            merge);
    }
    std::vector<InspectorProfileCall> calls;
    calls.reserve(m_calls.size());
    for (auto &[key, call] : m_calls) {
        calls.push_back(std::move(call));
    }
    m_calls.clear();
    return calls;
}

std::vector<InspectorProfileLine> Parser::finishedLines()
{
    using Entry = std::pair<LineKey, InspectorProfileLine>;
    const auto merge = [](Entry &into, const Entry &from) {
        add(into.second.selfCosts, from.second.selfCosts);
        add(into.second.totalCosts, from.second.totalCosts);
    };
    if (piecesOrderIds()) {
        const std::vector<std::uint32_t> functionRanks = textRanks(m_functionIDs);
        const std::vector<std::uint32_t> nameRanks = textRanks(m_names);
        sortAndMerge(
            m_lines,
            [&functionRanks, &nameRanks](const Entry &first, const Entry &second) {
                const LineKey &one = first.first;
                const LineKey &other = second.first;
                if (const int order =
                        compareNumbers(functionRanks[one.function], functionRanks[other.function])) {
                    return order;
                }
                if (const int order = compareNumbers(nameRanks[one.file], nameRanks[other.file])) {
                    return order;
                }
                return compareDecimalEnds(static_cast<std::uint64_t>(one.line),
                                          static_cast<std::uint64_t>(other.line));
            },
            merge);
    } else {
        std::vector<QString> lineTexts;
        lineTexts.reserve(m_lines.size());
        for (auto &[key, record] : m_lines) {
            const auto position = static_cast<std::int64_t>(lineTexts.size());
            lineTexts.push_back(QString::number(record.line));
            key.line = position;
        }
        const auto pieces = [&lineTexts](const Entry &entry) {
            const InspectorProfileLine &record = entry.second;
            return std::array<QStringView, 5>{record.functionID, idSeparatorText, record.file,
                                              idSeparatorText,
                                              lineTexts[static_cast<std::size_t>(entry.first.line)]};
        };
        sortAndMerge(
            m_lines,
            [&pieces](const Entry &first, const Entry &second) {
                return compareJoined(pieces(first), pieces(second));
            },
            merge);
    }
    std::vector<InspectorProfileLine> lines;
    lines.reserve(m_lines.size());
    for (auto &[key, record] : m_lines) {
        lines.push_back(std::move(record));
    }
    m_lines.clear();
    return lines;
}

void Parser::line(QStringView line)
{
    if (line.isEmpty() || line.startsWith(u'#')) {
        return;
    }
    // Nearly every line is a cost line, and none of the header words starts like one.
    if (const QChar first = line.front();
        isDecimalDigit(first) || first == u'+' || first == u'-' || first == u'*') {
        if (line.contains(u'=')) {
            keyLine(line);
        } else {
            costLine(line);
        }
        return;
    }
    if (line.startsWith(QLatin1String("events:"))) {
        const std::vector<QStringView> names = piecesOf(line.mid(7));
        std::vector<QString> metrics;
        for (const QStringView name : names) {
            metrics.push_back(name.toString());
        }
        if (names.empty() || names.size() > mostMetrics || (!m_metrics.empty() && metrics != m_metrics)) {
            fail("This capture changes its event metrics between parts.");
        }
        m_metrics = metrics;
        return;
    }
    if (line.startsWith(QLatin1String("positions:"))) {
        QStringList names;
        for (const QStringView name : piecesOf(line.mid(10))) {
            names.append(name.toString());
        }
        const std::set<QString> distinct(names.begin(), names.end());
        if (names.isEmpty() || static_cast<std::size_t>(names.size()) > mostPositions ||
            distinct.size() != static_cast<std::size_t>(names.size())) {
            fail("The capture contains invalid position columns.");
        }
        m_positionNames = names;
        m_lineColumn = names.indexOf(QStringLiteral("line"));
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
        piecesOf(line, m_pieces);
        counters(m_pieces, 1, m_summary);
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
    const QStringView value = line.mid(equals + 1).trimmed();
    if (key == QLatin1String("fl") || key == QLatin1String("fi") || key == QLatin1String("fe")) {
        m_currentFile = name(value, m_fileNames);
    } else if (key == QLatin1String("fn")) {
        m_functionName = name(value, m_functionNames);
        m_functionFile = m_currentFile;
        m_callFile = m_currentFile;
        m_callName = 0;
    } else if (key == QLatin1String("cfl") || key == QLatin1String("cfi")) {
        m_callFile = name(value, m_fileNames);
    } else if (key == QLatin1String("cfn")) {
        m_callName = name(value, m_functionNames);
    } else if (key == QLatin1String("calls")) {
        pendingCall(value);
    }
}

Parser::Name Parser::intern(QStringView text)
{
    if (const auto known = m_nameNumbers.find(text); known != m_nameNumbers.end()) {
        return known->second;
    }
    const auto number = static_cast<Name>(m_names.size());
    m_separatorFreeNames =
        m_separatorFreeNames && !text.contains(QChar(u'\0')) && !text.contains(idSeparator);
    m_names.push_back(text.toString());
    m_nameNumbers.emplace(m_names.back(), number);
    return number;
}

Parser::Name Parser::name(QStringView value, StringTable<Name> &table)
{
    const qsizetype close = value.indexOf(u')');
    if (!value.startsWith(u'(') || close < 0) {
        return intern(value);
    }
    const QStringView id = value.mid(1, close - 1);
    if (id.isEmpty() || !std::all_of(id.begin(), id.end(), isNumberCharacter)) {
        return intern(value);
    }
    const QStringView named = value.mid(close + 1).trimmed();
    if (!named.isEmpty()) {
        const Name number = intern(named);
        if (const auto known = table.find(id); known != table.end()) {
            known->second = number;
        } else {
            table.emplace(id.toString(), number);
        }
        return number;
    }
    const auto known = table.find(id);
    if (known == table.end()) {
        fail("The capture references an unknown compressed function or file name.");
    }
    return known->second;
}

void Parser::pendingCall(QStringView value)
{
    piecesOf(value, m_pieces);
    if (m_pieces.empty()) {
        fail("The capture contains an invalid call count.");
    }
    const std::optional<double> read = decimalNumber(m_pieces.front());
    const double count = read.value_or(-1);
    if (!std::isfinite(count) || count < 0 || count > largestCounter) {
        fail("The capture contains an invalid call count.");
    }
    m_pieces.erase(m_pieces.begin());
    const bool lineOnly = m_positionNames.size() == 1 && m_lineColumn == 0;
    if (lineOnly && m_pieces.size() == 2 && m_pieces[1] == u'0') {
        m_pieces.pop_back();
    }
    if (m_pieces.size() != static_cast<std::size_t>(m_positionNames.size())) {
        fail("A profiling call has incomplete target positions.");
    }
    PendingCall pending{.count = count, .target = {}};
    decodePositions(m_pieces, m_pieces.size(), m_previous, pending.target);
    m_pending = std::move(pending);
}

std::optional<std::int64_t> Parser::lineNumber(const std::vector<std::uint64_t> &positions) const
{
    if (m_lineColumn < 0 || static_cast<std::size_t>(m_lineColumn) >= positions.size()) {
        return std::nullopt;
    }
    const std::uint64_t value = positions[static_cast<std::size_t>(m_lineColumn)];
    if (value < 1 || value > static_cast<std::uint64_t>(largestLine)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

Parser::FunctionIndex Parser::ensure(Name name, Name file)
{
    const std::uint64_t pair = (std::uint64_t(file) << 32) | name;
    if (pair == m_lastNames) {
        return m_lastFunction;
    }
    if (const auto known = m_functionByNames.find(pair); known != m_functionByNames.end()) {
        m_lastNames = pair;
        m_lastFunction = known->second;
        return known->second;
    }
    QString id = InspectorProfileFunction::identifier(m_names[file], m_names[name]);
    auto found = m_functionByID.find(id);
    if (found == m_functionByID.end()) {
        const std::vector<double> zeros(m_metrics.size(), 0.0);
        m_functions.push_back(InspectorProfileFunction{.name = m_names[name],
                                                       .file = m_names[file],
                                                       .calls = 0,
                                                       .selfCosts = zeros,
                                                       .totalCosts = zeros,
                                                       .line = std::nullopt});
        m_functionIDs.push_back(id);
        found =
            m_functionByID.emplace(std::move(id), static_cast<FunctionIndex>(m_functions.size() - 1)).first;
    }
    m_functionByNames.emplace(pair, found->second);
    m_lastNames = pair;
    m_lastFunction = found->second;
    return found->second;
}

void Parser::addCall(const CallKey &key, double count, const std::vector<double> &costs)
{
    const std::uint64_t hash = hashOf(key);
    if (const std::optional<std::uint32_t> known = m_callByKey.find(
            hash, [this, &key](std::uint32_t position) { return m_calls[position].first == key; })) {
        InspectorProfileCall &call = m_calls[*known].second;
        call.count += count;
        add(call.costs, costs);
        return;
    }
    const auto optionalLine = [](std::int64_t line) {
        return line == 0 ? std::nullopt : std::optional<std::int64_t>(line);
    };
    m_callByKey.insert(hash, static_cast<std::uint32_t>(m_calls.size()),
                       [this](std::uint32_t position) { return hashOf(m_calls[position].first); });
    m_calls.emplace_back(key, InspectorProfileCall{.callerID = m_functionIDs[key.caller],
                                                   .calleeID = m_functionIDs[key.callee],
                                                   .sourceFile = m_names[key.file],
                                                   .sourceLine = optionalLine(key.sourceLine),
                                                   .targetLine = optionalLine(key.targetLine),
                                                   .count = count,
                                                   .costs = costs});
}

void Parser::addLine(const LineKey &key, const std::vector<double> &costs, bool self)
{
    const std::uint64_t hash = hashOf(key);
    std::optional<std::uint32_t> known = m_lineByKey.find(
        hash, [this, &key](std::uint32_t position) { return m_lines[position].first == key; });
    if (!known) {
        const std::vector<double> zeros(m_metrics.size(), 0.0);
        known = static_cast<std::uint32_t>(m_lines.size());
        m_lineByKey.insert(hash, *known,
                           [this](std::uint32_t position) { return hashOf(m_lines[position].first); });
        m_lines.emplace_back(key, InspectorProfileLine{.functionID = m_functionIDs[key.function],
                                                       .file = m_names[key.file],
                                                       .line = key.line,
                                                       .selfCosts = zeros,
                                                       .totalCosts = zeros});
    }
    InspectorProfileLine &record = m_lines[*known].second;
    add(record.totalCosts, costs);
    if (self) {
        add(record.selfCosts, costs);
    }
}

void Parser::costLine(QStringView text)
{
    if (m_metrics.empty() || m_names[m_functionName].isEmpty()) {
        fail("The capture has costs without a function or event header.");
    }
    piecesOf(text, m_pieces);
    const auto columns = static_cast<std::size_t>(m_positionNames.size());
    if (m_pieces.size() < columns) {
        fail("The capture contains an incomplete cost line.");
    }
    decodePositions(m_pieces, columns, m_previous, m_positions);
    const std::optional<std::int64_t> line = lineNumber(m_positions);
    const std::optional<std::int64_t> targetLine = m_pending ? lineNumber(m_pending->target) : std::nullopt;
    counters(m_pieces, columns, m_costs);
    if (m_costs.size() > m_metrics.size()) {
        fail("The capture has more counters than declared event metrics.");
    }
    m_costs.resize(m_metrics.size(), 0.0);

    const FunctionIndex caller = ensure(m_functionName, m_functionFile);
    std::optional<FunctionIndex> callee;
    if (m_pending) {
        if (m_names[m_callName].isEmpty()) {
            fail("A profiling call has no target function.");
        }
        callee = ensure(m_callName, m_names[m_callFile].isEmpty() ? m_currentFile : m_callFile);
    }
    {
        InspectorProfileFunction &function = m_functions[caller];
        // A call of the function by itself is already inside the outer call's cost: adding it at
        // every level would count a deep recursion many times over, beyond the whole request.
        if (callee != caller) {
            add(function.totalCosts, m_costs);
        }
        if (line && m_currentFile == m_functionFile) {
            function.line = function.line ? std::min(*function.line, *line) : *line;
        }
        if (!m_pending) {
            add(function.selfCosts, m_costs);
        }
    }
    if (line) {
        addLine(LineKey{.function = caller, .file = m_currentFile, .line = *line}, m_costs, !m_pending);
    }
    if (callee) {
        InspectorProfileFunction &function = m_functions[*callee];
        function.calls += m_pending->count;
        if (targetLine) {
            function.line = function.line ? std::min(*function.line, *targetLine) : *targetLine;
        }
        addCall(CallKey{.caller = caller,
                        .callee = *callee,
                        .file = m_currentFile,
                        .sourceLine = line.value_or(0),
                        .targetLine = targetLine.value_or(0)},
                m_pending->count, m_costs);
        m_pending.reset();
    }
    ++m_costRecords;
    if (m_functions.size() > mostFunctions || m_calls.size() > mostCalls || m_lines.size() > mostLines ||
        m_costRecords > mostCostRecords) {
        fail("This capture contains too many functions or cost records.");
    }
    std::swap(m_previous, m_positions);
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
