#include "cli/front/JsonReader.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"

namespace kiv::front {

namespace {

constexpr int endOfInput = -1;

void appendUtf8(std::string &text, unsigned codePoint)
{
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (codePoint >> 18));
        text += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr std::uint64_t everyByte(unsigned char value)
{
    return 0x0101010101010101ULL * value;
}

std::uint64_t eightBytes(const char *position)
{
    std::uint64_t word;
    std::memcpy(&word, position, sizeof word);
    return word;
}

/// How many of the eight bytes at `position` come before the first one that is not a space.
/// Indentation of pretty-printed files comes in runs like this.
std::size_t leadingSpaces(const char *position)
{
    const std::uint64_t others = eightBytes(position) ^ everyByte(' ');
    return others == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(others) / 8);
}

/// How many of the eight bytes at `position` come before the first quote, backslash or control
/// character: the bytes a string copies without looking at them one by one.
std::size_t plainStringBytes(const char *position)
{
    const std::uint64_t word = eightBytes(position);
    auto zeroBytes = [](std::uint64_t value) {
        // The lowest flagged byte is exact; borrows can only flag bytes above it.
        return (value - everyByte(0x01)) & ~value & everyByte(0x80);
    };
    const std::uint64_t control = (word - everyByte(0x20)) & ~word & everyByte(0x80);
    const std::uint64_t stops = zeroBytes(word ^ everyByte('"')) | zeroBytes(word ^ everyByte('\\')) | control;
    return stops == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(stops) / 8);
}

constexpr bool scansWords = std::endian::native == std::endian::little;

} // namespace

JsonReader::JsonReader(BoundedFile &file)
    : m_file(&file)
    , m_position(m_buffer)
    , m_end(m_buffer)
{
}

JsonReader::JsonReader(std::string_view text)
    : m_position(text.data())
    , m_end(text.data() + text.size())
{
}

bool JsonReader::refill()
{
    if (m_file == nullptr) {
        return false;
    }
    m_consumed += static_cast<std::size_t>(m_end - m_buffer);
    const std::size_t count = m_file->read(m_buffer, sizeof m_buffer);
    m_position = m_buffer;
    m_end = m_buffer + count;
    return count > 0;
}

int JsonReader::current()
{
    if (m_position == m_end && !refill()) {
        return endOfInput;
    }
    return static_cast<unsigned char>(*m_position);
}

int JsonReader::take()
{
    const int character = current();
    if (character != endOfInput) {
        ++m_position;
    }
    return character;
}

void JsonReader::fail(const std::string &what) const
{
    throw FrontError("The data is not valid JSON: " + what + ".");
}

int JsonReader::skipSpaceRun()
{
    for (;;) {
        // Pretty-printed registries are mostly indentation: runs of spaces go eight at a time.
        if constexpr (scansWords) {
            if (m_end - m_position >= 8) {
                const std::size_t count = leadingSpaces(m_position);
                m_position += count;
                if (count == 8) {
                    continue;
                }
            }
        }
        if (m_position == m_end) {
            if (!refill()) {
                return endOfInput;
            }
            continue;
        }
        const char character = *m_position;
        if (character != ' ' && character != '\n' && character != '\r' && character != '\t') {
            return static_cast<unsigned char>(character);
        }
        ++m_position;
    }
}

void JsonReader::failExpecting(char character) const
{
    fail(std::string("expected '") + character + "'");
}

JsonReader::Kind JsonReader::peek()
{
    switch (skipSpace()) {
    case '{':
        return Kind::object;
    case '[':
        return Kind::array;
    case '"':
        return Kind::string;
    case 't':
    case 'f':
        return Kind::boolean;
    case 'n':
        return Kind::null;
    case '-':
    case '0' ... '9':
        return Kind::number;
    case endOfInput:
        fail("unexpected end of data");
    default:
        fail("unexpected character");
    }
}

void JsonReader::beginObject()
{
    if (++m_depth > deepestNesting) {
        fail("too deeply nested");
    }
    expect('{');
    m_first[m_depth] = true;
}

const std::string *JsonReader::nextKey()
{
    const int character = skipSpace();
    if (character == '}') {
        ++m_position;
        --m_depth;
        return nullptr;
    }
    if (!m_first[m_depth]) {
        expect(',');
    }
    m_first[m_depth] = false;
    if (skipSpace() != '"') {
        fail("expected a key");
    }
    readString(m_key);
    expect(':');
    return &m_key;
}

void JsonReader::beginArray()
{
    if (++m_depth > deepestNesting) {
        fail("too deeply nested");
    }
    expect('[');
    m_first[m_depth] = true;
}

bool JsonReader::nextElement()
{
    if (skipSpace() == ']') {
        ++m_position;
        --m_depth;
        return false;
    }
    if (!m_first[m_depth]) {
        expect(',');
    }
    m_first[m_depth] = false;
    return true;
}

std::string JsonReader::readString()
{
    std::string text;
    readString(text);
    return text;
}

void JsonReader::readString(std::string &text)
{
    expect('"');
    text.clear();
    for (;;) {
        // Copy the plain run in one go; strings in these files are mostly paths.
        const char *start = m_position;
        if constexpr (scansWords) {
            while (m_end - m_position >= 8) {
                const std::size_t count = plainStringBytes(m_position);
                m_position += count;
                if (count < 8) {
                    break;
                }
            }
        }
        while (m_position != m_end && *m_position != '"' && *m_position != '\\' &&
               static_cast<unsigned char>(*m_position) >= 0x20) {
            ++m_position;
        }
        text.append(start, m_position);
        if (m_position == m_end) {
            if (!refill()) {
                fail("unterminated string");
            }
            continue;
        }
        const int character = take();
        if (character == '"') {
            return;
        }
        if (character != '\\') {
            fail("control character in a string");
        }
        const int escaped = take();
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            text += static_cast<char>(escaped);
            break;
        case 'b':
            text += '\b';
            break;
        case 'f':
            text += '\f';
            break;
        case 'n':
            text += '\n';
            break;
        case 'r':
            text += '\r';
            break;
        case 't':
            text += '\t';
            break;
        case 'u': {
            auto hex = [this]() {
                unsigned value = 0;
                for (int index = 0; index < 4; ++index) {
                    const int digit = take();
                    value <<= 4;
                    if (digit >= '0' && digit <= '9') {
                        value |= static_cast<unsigned>(digit - '0');
                    } else if (digit >= 'a' && digit <= 'f') {
                        value |= static_cast<unsigned>(digit - 'a' + 10);
                    } else if (digit >= 'A' && digit <= 'F') {
                        value |= static_cast<unsigned>(digit - 'A' + 10);
                    } else {
                        fail("bad \\u escape");
                    }
                }
                return value;
            };
            unsigned codePoint = hex();
            if (codePoint >= 0xD800 && codePoint < 0xDC00) {
                if (take() != '\\' || take() != 'u') {
                    fail("unpaired surrogate");
                }
                const unsigned low = hex();
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail("unpaired surrogate");
                }
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
                fail("unpaired surrogate");
            }
            appendUtf8(text, codePoint);
            break;
        }
        default:
            fail("bad escape");
        }
    }
}

long long JsonReader::readInteger()
{
    if (peek() != Kind::number) {
        fail("expected an integer");
    }
    std::string digits;
    while (true) {
        const int character = current();
        if (!(character == '-' || (character >= '0' && character <= '9') || character == '.' || character == 'e' ||
              character == 'E' || character == '+')) {
            break;
        }
        digits += static_cast<char>(character);
        ++m_position;
        if (digits.size() > 20) {
            fail("number out of range");
        }
    }
    std::size_t index = digits[0] == '-' ? 1 : 0;
    if (index == digits.size() || (digits[index] == '0' && digits.size() > index + 1)) {
        fail("expected an integer");
    }
    long long value = 0;
    for (; index < digits.size(); ++index) {
        if (digits[index] < '0' || digits[index] > '9') {
            fail("expected an integer");
        }
        value = value * 10 + (digits[index] - '0');
    }
    return digits[0] == '-' ? -value : value;
}

bool JsonReader::readBoolean()
{
    if (skipSpace() == 't') {
        skipLiteral("true");
        return true;
    }
    if (current() == 'f') {
        skipLiteral("false");
        return false;
    }
    fail("expected true or false");
}

void JsonReader::readNull()
{
    skipSpace();
    skipLiteral("null");
}

void JsonReader::skipLiteral(std::string_view word)
{
    for (char character : word) {
        if (take() != character) {
            fail("bad literal");
        }
    }
}

void JsonReader::skipString()
{
    ++m_position; // the opening quote, already seen by peek()
    for (;;) {
        // Skipped strings are most of a registry: find the end with the library's fast search.
        const std::size_t left = static_cast<std::size_t>(m_end - m_position);
        const char *quote = static_cast<const char *>(std::memchr(m_position, '"', left));
        const char *stop = quote != nullptr ? quote : m_end;
        const char *escape =
            static_cast<const char *>(std::memchr(m_position, '\\', static_cast<std::size_t>(stop - m_position)));
        if (escape != nullptr) {
            m_position = escape + 1;
            if (take() == endOfInput) {
                fail("unterminated string");
            }
            continue;
        }
        if (quote != nullptr) {
            m_position = quote + 1;
            return;
        }
        m_position = m_end;
        if (!refill()) {
            fail("unterminated string");
        }
    }
}

void JsonReader::skipNumber()
{
    bool any = false;
    for (;;) {
        const int character = current();
        if (!(character == '-' || (character >= '0' && character <= '9') || character == '.' || character == 'e' ||
              character == 'E' || character == '+')) {
            break;
        }
        any = true;
        ++m_position;
    }
    if (!any) {
        fail("bad number");
    }
}

void JsonReader::skipValue()
{
    switch (peek()) {
    case Kind::object:
        beginObject();
        while (nextKey()) {
            skipValue();
        }
        return;
    case Kind::array:
        beginArray();
        while (nextElement()) {
            skipValue();
        }
        return;
    case Kind::string:
        skipString();
        return;
    case Kind::number:
        skipNumber();
        return;
    case Kind::boolean:
        readBoolean();
        return;
    case Kind::null:
        readNull();
        return;
    }
}

void JsonReader::finish()
{
    if (skipSpace() != endOfInput) {
        fail("unexpected data after the document");
    }
}

} // namespace kiv::front
