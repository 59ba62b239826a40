#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string_view>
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

/// A line's text: UTF-8 that QString::fromUtf8 gives back unchanged (an invalid sequence is
/// replaced before the line is read), handled as bytes. Its white space, digits and number
/// characters are those of QChar, so that a line reads as it would as a QString.
using Text = QByteArrayView;

/// The code point starting at `at`, with the number of its bytes.
std::pair<char32_t, qsizetype> codePointAt(Text text, qsizetype at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    const qsizetype length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t value = lead & (0x7F >> length);
    for (qsizetype index = 1; index < length && at + index < text.size(); ++index) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3F);
    }
    return {value, std::min(length, text.size() - at)};
}

/// As a QString holds it: a code point beyond the first plane is two surrogates, neither of
/// which is white space or a number.
bool isSpaceCodePoint(char32_t value)
{
    return value <= 0xFFFF && QChar::isSpace(value);
}

/// The length of the white space character beyond ASCII at `at`, or 0.
qsizetype wideSpaceAt(Text text, qsizetype at)
{
    const auto [value, length] = codePointAt(text, at);
    return isSpaceCodePoint(value) ? length : 0;
}

/// The length of the white space character at `at`, or 0.
inline qsizetype spaceAt(Text text, qsizetype at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        return byte == ' ' || (byte >= '\t' && byte <= '\r') ? 1 : 0;
    }
    return wideSpaceAt(text, at);
}

/// Whether `text` is `word`, a literal whose length is known where it is compared.
constexpr bool isWord(Text text, std::string_view word)
{
    return text.size() == static_cast<qsizetype>(word.size()) &&
           std::equal(word.begin(), word.end(), text.data());
}

constexpr bool startsWithWord(Text text, std::string_view word)
{
    return text.size() >= static_cast<qsizetype>(word.size()) &&
           std::equal(word.begin(), word.end(), text.data());
}

/// The length of the white space character that ends at `end`, or 0.
qsizetype spaceBefore(Text text, qsizetype end)
{
    qsizetype start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const qsizetype length = spaceAt(text, start);
    return start + length == end ? length : 0;
}

Text trimmed(Text text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    for (qsizetype space = 0; start < end && (space = spaceAt(text, start)) > 0;) {
        start += space;
    }
    for (qsizetype space = 0; end > start && (space = spaceBefore(text, end)) > 0;) {
        end -= space;
    }
    return text.sliced(start, end - start);
}

/// The pieces of a line between runs of white space, as views into it, into `pieces` (cleared
/// first, so that one vector serves every line). By hand: a regular expression per cost line took
/// most of a large capture's parse, and a string per piece most of the rest.
void piecesOf(Text text, std::vector<Text> &pieces)
{
    pieces.clear();
    qsizetype start = -1;
    for (qsizetype index = 0; index < text.size();) {
        const qsizetype space = spaceAt(text, index);
        if (space > 0) {
            if (start >= 0) {
                pieces.push_back(text.sliced(start, index - start));
                start = -1;
            }
            index += space;
        } else {
            if (start < 0) {
                start = index;
            }
            index += static_cast<unsigned char>(text[index]) < 0x80 ? 1 : codePointAt(text, index).second;
        }
    }
    if (start >= 0) {
        pieces.push_back(text.sliced(start));
    }
}

std::vector<Text> piecesOf(Text text)
{
    std::vector<Text> pieces;
    piecesOf(text, pieces);
    return pieces;
}

QString textString(Text text)
{
    return QString::fromUtf8(text);
}

bool isDecimalDigit(char character)
{
    return character >= '0' && character <= '9';
}

/// Whether `text` is a non-empty run of characters QChar counts as numbers (any script's).
bool isNumberText(Text text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (qsizetype index = 0; index < text.size();) {
        if (static_cast<unsigned char>(text[index]) < 0x80) {
            if (!isDecimalDigit(text[index])) {
                return false; // the only ASCII numbers are the digits
            }
            ++index;
            continue;
        }
        const auto [value, length] = codePointAt(text, index);
        if (value > 0xFFFF || !QChar::isNumber(value)) {
            return false;
        }
        index += length;
    }
    return true;
}

bool startsWithNumberCharacter(Text text)
{
    const char32_t value = codePointAt(text, 0).first;
    return value <= 0xFFFF && QChar::isNumber(value);
}

/// The value of `digits` in `base` (10 or 16), or none when any character is not an ASCII digit
/// of that base or the value does not fit. Written out because Qt's conversions also take a
/// second "0x" in base 16 and group separators in decimals.
std::optional<std::uint64_t> digitsValue(Text digits, unsigned base)
{
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char character : digits) {
        unsigned digit = 0;
        if (isDecimalDigit(character)) {
            digit = static_cast<unsigned>(character - '0');
        } else if (base == 16 && character >= 'a' && character <= 'f') {
            digit = static_cast<unsigned>(character - 'a' + 10);
        } else if (base == 16 && character >= 'A' && character <= 'F') {
            digit = static_cast<unsigned>(character - 'A' + 10);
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

std::optional<std::uint64_t> unsignedNumber(Text text)
{
    if (startsWithWord(text, "0x")) {
        return digitsValue(text.sliced(2), 16);
    }
    return digitsValue(text, 10);
}

/// Whether `text` is a number in C notation: an optional sign, digits with at most one full stop
/// among or around them, and an optional exponent. Nothing else: no group separators, no
/// "inf" or "nan", no hexadecimal.
bool isDecimalNotation(Text text)
{
    qsizetype index = 0;
    const auto digitRun = [&text, &index] {
        const qsizetype start = index;
        while (index < text.size() && isDecimalDigit(text[index])) {
            ++index;
        }
        return index - start;
    };
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
        ++index;
    }
    qsizetype mantissa = digitRun();
    if (index < text.size() && text[index] == '.') {
        ++index;
        mantissa += digitRun();
    }
    if (mantissa == 0) {
        return false;
    }
    if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
        ++index;
        if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
            ++index;
        }
        if (digitRun() == 0) {
            return false;
        }
    }
    return index == text.size();
}

/// `text` read as a floating-point number in C notation, whatever the process's locale.
std::optional<double> decimalNumber(Text text)
{
    // Nearly every counter is a plain count: read as an integer, rounded to the nearest double
    // as from_chars rounds its text.
    constexpr qsizetype longestExactCount = 19;
    if (!text.isEmpty() && text.size() <= longestExactCount) {
        std::uint64_t count = 0;
        qsizetype index = 0;
        for (; index < text.size() && isDecimalDigit(text[index]); ++index) {
            count = count * 10 + static_cast<unsigned>(text[index] - '0');
        }
        if (index == text.size()) {
            return static_cast<double>(count);
        }
    }
    if (!isDecimalNotation(text)) {
        return std::nullopt;
    }
    // from_chars takes no leading plus sign.
    const Text digits = text.startsWith('+') ? text.sliced(1) : text;
    double value = 0;
    const char *last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(digits.data(), last, value);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

double counter(Text piece)
{
    std::optional<double> value;
    if (startsWithWord(piece, "0x")) {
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

void counters(const std::vector<Text> &pieces, std::size_t from, std::vector<double> &values)
{
    values.clear();
    for (std::size_t index = from; index < pieces.size(); ++index) {
        values.push_back(counter(pieces[index]));
    }
}

void decodePositions(const std::vector<Text> &pieces, std::size_t count,
                     const std::vector<std::uint64_t> &previous, std::vector<std::uint64_t> &positions)
{
    positions.clear();
    for (std::size_t index = 0; index < count; ++index) {
        const Text piece = pieces[index];
        const std::uint64_t base = index < previous.size() ? previous[index] : 0;
        if (isWord(piece, "*")) {
            positions.push_back(base);
            continue;
        }
        const bool plus = piece.startsWith('+');
        const bool minus = piece.startsWith('-');
        const std::optional<std::uint64_t> number = unsignedNumber(plus || minus ? piece.sliced(1) : piece);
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

/// Names and ids by their UTF-8 bytes, looked up by views, so that a lookup never builds a string.
struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(Text text) const { return qHash(text); }
};
template <typename Value> using TextTable = std::unordered_map<QByteArray, Value, TextHash, std::equal_to<>>;

/// The names a capture gives by number ("(12) name", then "(12)"): most ids are short decimals,
/// kept by their value; any other id (a leading zero, another script's digits) by its text, so
/// that every id text stays its own.
class CompressedNames
{
public:
    std::optional<std::uint32_t> find(Text id) const
    {
        if (const std::optional<std::size_t> index = indexOf(id)) {
            if (*index < m_byNumber.size() && m_byNumber[*index] != unknown) {
                return m_byNumber[*index];
            }
            return std::nullopt;
        }
        if (const auto known = m_byText.find(id); known != m_byText.end()) {
            return known->second;
        }
        return std::nullopt;
    }

    void set(Text id, std::uint32_t name)
    {
        if (const std::optional<std::size_t> index = indexOf(id)) {
            if (*index >= m_byNumber.size()) {
                m_byNumber.resize(*index + 1, unknown);
            }
            m_byNumber[*index] = name;
            return;
        }
        m_byText.insert_or_assign(id.toByteArray(), name);
    }

private:
    static constexpr std::uint32_t unknown = ~std::uint32_t(0);
    /// Ids up to this many digits are kept by value: a table of at most 400 KB.
    static constexpr qsizetype longestNumber = 5;

    /// The value of an id written as a decimal without leading zeros, else none.
    static std::optional<std::size_t> indexOf(Text id)
    {
        if (id.isEmpty() || id.size() > longestNumber || (id.size() > 1 && id.front() == '0')) {
            return std::nullopt;
        }
        std::size_t value = 0;
        for (const char digit : id) {
            if (!isDecimalDigit(digit)) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::size_t>(digit - '0');
        }
        return value;
    }

    std::vector<std::uint32_t> m_byNumber;
    TextTable<std::uint32_t> m_byText;
};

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
    void line(Text line);
    /// Reads a header line (events, positions, command, creator, summary); false for any other.
    bool headerLine(Text line);
    void keyLine(Text line);
    void costLine(Text line);
    void pendingCall(Text value);
    Name intern(Text text);
    Name name(Text value, CompressedNames &table);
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
    TextTable<Name> m_nameNumbers{{QByteArray(), 0}};
    CompressedNames m_fileNames;
    CompressedNames m_functionNames;
    Name m_currentFile = 0;
    Name m_functionName = 0;
    Name m_functionFile = 0;
    Name m_callName = 0;
    Name m_callFile = 0;

    /// A call whose cost line comes next: its count and target positions.
    bool m_pending = false;
    double m_pendingCount = 0;
    std::vector<std::uint64_t> m_pendingTarget;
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
    QByteArray m_decoded;
    std::vector<Text> m_pieces;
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
    // Read as bytes where they are: an ASCII line, nearly every one, is already what its QString
    // would hold. Any other passes through QString once, so that an invalid sequence reads as the
    // replacement character it would be in a name.
    const bool ascii = std::all_of(utf8Line.begin(), utf8Line.end(),
                                   [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    if (ascii) {
        line(trimmed(utf8Line));
        return;
    }
    m_decoded = QString::fromUtf8(utf8Line).toUtf8();
    line(trimmed(m_decoded));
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

void Parser::line(Text line)
{
    if (line.isEmpty() || line.startsWith('#')) {
        return;
    }
    // Nearly every line is a cost line, and none of the header words starts like one.
    if (const char first = line.front();
        isDecimalDigit(first) || first == '+' || first == '-' || first == '*') {
        if (line.contains('=')) {
            keyLine(line);
        } else {
            costLine(line);
        }
        return;
    }
    // Only these initials begin a header word; key lines ("fl=", "fn=") go straight on.
    if (const char first = line.front();
        (first == 'e' || first == 'p' || first == 'c' || first == 's' || first == 't') && headerLine(line)) {
        return;
    }
    if (!line.contains('=')) {
        if (startsWithNumberCharacter(line)) {
            costLine(line);
        }
        return; // version, pid, part, desc and other header lines
    }
    keyLine(line);
}

bool Parser::headerLine(Text line)
{
    if (startsWithWord(line, "events:")) {
        const std::vector<Text> names = piecesOf(line.sliced(7));
        std::vector<QString> metrics;
        for (const Text name : names) {
            metrics.push_back(textString(name));
        }
        if (names.empty() || names.size() > mostMetrics || (!m_metrics.empty() && metrics != m_metrics)) {
            fail("This capture changes its event metrics between parts.");
        }
        m_metrics = metrics;
        return true;
    }
    if (startsWithWord(line, "positions:")) {
        QStringList names;
        for (const Text name : piecesOf(line.sliced(10))) {
            names.append(textString(name));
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
            m_pendingTarget.assign(m_pendingTarget.size(), 0);
        }
        return true;
    }
    if (startsWithWord(line, "cmd:")) {
        m_command = textString(trimmed(line.sliced(4)));
        return true;
    }
    if (startsWithWord(line, "creator:")) {
        m_creator = textString(trimmed(line.sliced(8)));
        return true;
    }
    if (startsWithWord(line, "summary:") || startsWithWord(line, "totals:")) {
        piecesOf(line, m_pieces);
        counters(m_pieces, 1, m_summary);
        return true;
    }
    return false;
}

void Parser::keyLine(Text line)
{
    if (m_pending) {
        fail("A profiling call is missing its cost record.");
    }
    const qsizetype equals = line.indexOf('=');
    const Text key = line.first(equals);
    const Text value = trimmed(line.sliced(equals + 1));
    if (isWord(key, "fl") || isWord(key, "fi") || isWord(key, "fe")) {
        m_currentFile = name(value, m_fileNames);
    } else if (isWord(key, "fn")) {
        m_functionName = name(value, m_functionNames);
        m_functionFile = m_currentFile;
        m_callFile = m_currentFile;
        m_callName = 0;
    } else if (isWord(key, "cfl") || isWord(key, "cfi")) {
        m_callFile = name(value, m_fileNames);
    } else if (isWord(key, "cfn")) {
        m_callName = name(value, m_functionNames);
    } else if (isWord(key, "calls")) {
        pendingCall(value);
    }
}

Parser::Name Parser::intern(Text text)
{
    if (const auto known = m_nameNumbers.find(text); known != m_nameNumbers.end()) {
        return known->second;
    }
    const auto number = static_cast<Name>(m_names.size());
    m_separatorFreeNames = m_separatorFreeNames && !text.contains('\0') && !text.contains('\x01');
    m_names.push_back(textString(text));
    m_nameNumbers.emplace(text.toByteArray(), number);
    return number;
}

Parser::Name Parser::name(Text value, CompressedNames &table)
{
    const qsizetype close = value.indexOf(')');
    if (!value.startsWith('(') || close < 0) {
        return intern(value);
    }
    const Text id = value.sliced(1, close - 1);
    if (!isNumberText(id)) {
        return intern(value);
    }
    const Text named = trimmed(value.sliced(close + 1));
    if (!named.isEmpty()) {
        const Name number = intern(named);
        table.set(id, number);
        return number;
    }
    const std::optional<Name> known = table.find(id);
    if (!known) {
        fail("The capture references an unknown compressed function or file name.");
    }
    return *known;
}

void Parser::pendingCall(Text value)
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
    if (lineOnly && m_pieces.size() == 2 && isWord(m_pieces[1], "0")) {
        m_pieces.pop_back();
    }
    if (m_pieces.size() != static_cast<std::size_t>(m_positionNames.size())) {
        fail("A profiling call has incomplete target positions.");
    }
    decodePositions(m_pieces, m_pieces.size(), m_previous, m_pendingTarget);
    m_pendingCount = count;
    m_pending = true;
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

void Parser::costLine(Text text)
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
    const std::optional<std::int64_t> targetLine = m_pending ? lineNumber(m_pendingTarget) : std::nullopt;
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
        function.calls += m_pendingCount;
        if (targetLine) {
            function.line = function.line ? std::min(*function.line, *targetLine) : *targetLine;
        }
        addCall(CallKey{.caller = caller,
                        .callee = *callee,
                        .file = m_currentFile,
                        .sourceLine = line.value_or(0),
                        .targetLine = targetLine.value_or(0)},
                m_pendingCount, m_costs);
        m_pending = false;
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
