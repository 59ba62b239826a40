#include "core/foundation/StoredJsonWriter.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kiv {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

void StoredJsonWriter::string(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    string(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

void StoredJsonWriter::string(std::string_view utf8)
{
    beginValue();
    putQuoted(utf8);
}

void StoredJsonWriter::putQuoted(std::string_view utf8)
{
    put('"');
    for (const char character : utf8) {
        const auto byte = static_cast<unsigned char>(character);
        switch (byte) {
        case '"':
            put("\\\"");
            break;
        case '\\':
            put("\\\\");
            break;
        case '/':
            put(m_escapesSlashes ? std::string_view("\\/") : std::string_view("/"));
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
        default:
            if (byte < 0x20) {
                const char escaped[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
                put(std::string_view(escaped, sizeof escaped));
            } else {
                put(character);
            }
        }
    }
    put('"');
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
    // The JSON library's own formatting, so that the text matches its documents exactly.
    put(nlohmann::json(value).dump());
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

void StoredJsonWriter::separate(std::size_t count)
{
    if (m_isCompact) {
        if (count > 0) {
            put(',');
        }
        return;
    }
    put(count == 0 ? "\n" : ",\n");
    indent(m_levels.size());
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
    for (std::size_t index = 0; index < depth; ++index) {
        put("  ");
    }
}

void StoredJsonWriter::put(char character)
{
    if (m_used == m_buffer.size()) {
        flush();
    }
    m_buffer[m_used++] = character;
}

void StoredJsonWriter::put(std::string_view text)
{
    for (const char character : text) {
        put(character);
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
