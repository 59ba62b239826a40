#include "core/foundation/StoredJsonWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "runtimerules/JsonScan.h"

namespace kiv {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

/// Whether the stored form keeps the byte as it is: everything but control characters, quotes,
/// backslashes and, when they are escaped, slashes (DEL and multibyte characters are kept).
bool keepsAsItIs(char character, bool escapesSlashes)
{
    const auto byte = static_cast<unsigned char>(character);
    return byte >= 0x20 && character != '"' && character != '\\' && !(escapesSlashes && character == '/');
}

/// A line break and the deepest indentation the writer copies from at once.
constexpr std::string_view lineBreakAndSpaces =
    "\n                                                                ";

} // namespace

StoredJsonWriter::StoredJsonWriter(Sink sink, Layout layout)
    : m_sink(std::move(sink))
    , m_isCompact(layout != Layout::stored)
    , m_escapesSlashes(layout != Layout::compactWithPlainSlashes)
{}

QByteArray StoredJsonWriter::text(Layout layout, const std::function<void(StoredJsonWriter &writer)> &produce)
{
    QByteArray text;
    StoredJsonWriter writer(
        [&text](const char *data, std::size_t size) { text.append(data, static_cast<qsizetype>(size)); },
        layout);
    produce(writer);
    writer.finish();
    return text;
}

void StoredJsonWriter::beginObject()
{
    beginContainer('{');
    m_levels.push_back({.isObject = true});
}

void StoredJsonWriter::endObject()
{
    endContainer('}');
}

void StoredJsonWriter::beginArray()
{
    beginContainer('[');
    m_levels.push_back({.isObject = false});
}

void StoredJsonWriter::endArray()
{
    endContainer(']');
}

void StoredJsonWriter::key(std::string_view key)
{
    Level &level = m_levels.back();
    Q_ASSERT(level.isObject && !m_afterKey && "a key belongs inside an object, before its value");
    separate(level.count++);
    putQuoted(key); // keys come from files too (header names): escaped as any text
    put(m_isCompact ? std::string_view(":") : std::string_view(": "));
    m_afterKey = true;
}

void StoredJsonWriter::key(const QString &name)
{
    key(asUtf8(name));
}

void StoredJsonWriter::string(const QString &text)
{
    string(asUtf8(text));
}

void StoredJsonWriter::string(std::string_view utf8)
{
    beginValue();
    putQuoted(utf8);
}

std::string_view StoredJsonWriter::asUtf8(const QString &text)
{
    // Most stored texts are ASCII (paths, host names, versions): those are narrowed into a buffer
    // the writer keeps, so a record costs no allocation. Any other text takes Qt's conversion,
    // which decides what a lone surrogate becomes.
    const auto size = static_cast<std::size_t>(text.size());
    m_narrowed.resize(size);
    const auto *units = reinterpret_cast<const char16_t *>(text.constData());
    unsigned seen = 0;
    for (std::size_t index = 0; index < size; ++index) {
        seen |= units[index];
        m_narrowed[index] = static_cast<char>(units[index]);
    }
    if (seen < 0x80) {
        return m_narrowed;
    }
    m_converted = text.toUtf8();
    return {m_converted.constData(), static_cast<std::size_t>(m_converted.size())};
}

void StoredJsonWriter::putQuoted(std::string_view utf8)
{
    put('"');
    const char *from = utf8.data();
    const char *const end = from + utf8.size();
    while (from != end) {
        const std::size_t run = keptRun(from, end);
        put(std::string_view(from, run));
        from += run;
        if (from != end) {
            putEscaped(static_cast<unsigned char>(*from));
            ++from;
        }
    }
    put('"');
}

std::size_t StoredJsonWriter::keptRun(const char *from, const char *end) const
{
    constexpr std::size_t block = front::JsonScan::blockSize;
    const char *position = from;
    while (static_cast<std::size_t>(end - position) >= block) {
        const std::size_t run = front::JsonScan::writtenBlockRun(position, m_escapesSlashes);
        position += run;
        if (run == block) {
            continue;
        }
        if (!keepsAsItIs(*position, m_escapesSlashes)) {
            return static_cast<std::size_t>(position - from);
        }
        // The scan stops at DEL and at the bytes of multibyte characters, which this form keeps.
        ++position;
    }
    // The last bytes (all of a short text such as a key) one at a time: nothing past the text is
    // read, and a few bytes cost less this way than a copy into a block.
    while (position != end && keepsAsItIs(*position, m_escapesSlashes)) {
        ++position;
    }
    return static_cast<std::size_t>(position - from);
}

void StoredJsonWriter::putEscaped(unsigned char byte)
{
    switch (byte) {
    case '"':
        put("\\\"");
        break;
    case '\\':
        put("\\\\");
        break;
    case '/':
        put("\\/");
        break;
    case '\b':
        put("\\b");
        break;
    case '\t':
        put("\\t");
        break;
    case '\n':
        put("\\n");
        break;
    case '\f':
        put("\\f");
        break;
    case '\r':
        put("\\r");
        break;
    default: {
        const char escaped[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
        put(std::string_view(escaped, sizeof escaped));
    }
    }
}

void StoredJsonWriter::integer(std::int64_t value)
{
    beginValue();
    putDecimal(value);
}

void StoredJsonWriter::unsignedInteger(std::uint64_t value)
{
    beginValue();
    putDecimal(value);
}

void StoredJsonWriter::number(double value)
{
    beginValue();
    if (!std::isfinite(value)) {
        put(std::string_view("null")); // as the JSON library writes a number it cannot
        return;
    }
    // The JSON library's own shortest form (what its documents write), without building a
    // document and a string for every date of a large registry.
    std::array<char, 64> digits{};
    const char *end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void StoredJsonWriter::boolean(bool value)
{
    beginValue();
    put(value ? std::string_view("true") : std::string_view("false"));
}

void StoredJsonWriter::null()
{
    beginValue();
    put(std::string_view("null"));
}

void StoredJsonWriter::finish()
{
    if (!m_isCompact) {
        put('\n');
    }
    flush();
}

void StoredJsonWriter::beginValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_levels.empty()) {
        return;
    }
    Level &level = m_levels.back();
    Q_ASSERT(!level.isObject && "a value inside an object needs its key first");
    separate(level.count++);
}

void StoredJsonWriter::raw(std::string_view text)
{
    beginValue();
    if (m_isCompact) {
        put(text);
        return;
    }
    // Strings of the stored layout escape their line breaks, so every one here ends a line.
    for (std::size_t lineBreak = text.find('\n'); lineBreak != std::string_view::npos;
         lineBreak = text.find('\n')) {
        put(text.substr(0, lineBreak + 1));
        indent(m_levels.size());
        text.remove_prefix(lineBreak + 1);
    }
    put(text);
}

void StoredJsonWriter::separate(std::size_t count)
{
    if (count > 0) {
        put(',');
    }
    if (m_isCompact) {
        return;
    }
    const std::size_t depth = m_levels.size();
    const std::size_t width = 1 + 2 * depth;
    if (width <= lineBreakAndSpaces.size()) {
        put(lineBreakAndSpaces.substr(0, width));
        return;
    }
    put('\n');
    indent(depth);
}

void StoredJsonWriter::beginContainer(char opening)
{
    beginValue();
    put(opening);
}

void StoredJsonWriter::endContainer(char closing)
{
    const Level level = m_levels.back();
    m_levels.pop_back();
    if (level.count > 0 && !m_isCompact) {
        put('\n');
        indent(m_levels.size());
    }
    put(closing);
}

void StoredJsonWriter::indent(std::size_t depth)
{
    const std::string_view spaces = lineBreakAndSpaces.substr(1);
    for (std::size_t left = depth * 2; left > 0;) {
        const std::size_t part = std::min(left, spaces.size());
        put(spaces.substr(0, part));
        left -= part;
    }
}

void StoredJsonWriter::putInParts(std::string_view text)
{
    while (!text.empty()) {
        if (m_used == m_buffer.size()) {
            flush();
        }
        const std::size_t part = std::min(text.size(), m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, text.data(), part);
        m_used += part;
        text.remove_prefix(part);
    }
}

template <typename Number> void StoredJsonWriter::putDecimal(Number value)
{
    std::array<char, 24> digits{};
    const char *end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void StoredJsonWriter::flush()
{
    if (m_used > 0) {
        m_sink(m_buffer.data(), m_used);
        m_used = 0;
    }
}

} // namespace kiv
