#include "cli/front/JsonReader.h"

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "cli/front/JsonScan.h"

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
        m_position += JsonScan::spaceRun(m_position, static_cast<std::size_t>(m_end - m_position));
        if (m_position != m_end) {
            return static_cast<unsigned char>(*m_position);
        }
        if (!refill()) {
            return endOfInput;
        }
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

bool JsonReader::beginKey()
{
    if (skipSpace() == '}') {
        ++m_position;
        --m_depth;
        return false;
    }
    if (!m_first[m_depth]) {
        expect(',');
    }
    m_first[m_depth] = false;
    if (skipSpace() != '"') {
        fail("expected a key");
    }
    return true;
}

const std::string *JsonReader::nextKey()
{
    if (!beginKey()) {
        return nullptr;
    }
    readString(m_key);
    expect(':');
    return &m_key;
}

const std::string *JsonReader::nextKeyAmong(std::initializer_list<std::string_view> wanted)
{
    while (beginKey()) {
        const bool isWanted = readKeyAmong(wanted);
        expect(':');
        if (isWanted) {
            return &m_key;
        }
        skipValue();
    }
    return nullptr;
}

bool JsonReader::readKeyAmong(std::initializer_list<std::string_view> wanted)
{
    // A key without escapes that ends within the buffer is compared where it lies: only a wanted
    // one is copied.
    const char *start = m_position + 1;
    const std::size_t run = JsonScan::plainStringRun(start, static_cast<std::size_t>(m_end - start));
    if (start + run != m_end && start[run] == '"') {
        const std::string_view key(start, run);
        m_position = start + run + 1;
        for (const std::string_view name : wanted) {
            if (name == key) {
                m_key.assign(key);
                return true;
            }
        }
        return false;
    }
    readString(m_key);
    for (const std::string_view name : wanted) {
        if (name == m_key) {
            return true;
        }
    }
    return false;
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
        const std::size_t run = JsonScan::plainStringRun(m_position, static_cast<std::size_t>(m_end - m_position));
        text.append(m_position, run);
        m_position += run;
        if (m_position == m_end) {
            if (!refill()) {
                fail("unterminated string");
            }
            continue;
        }
        const char character = *m_position++;
        if (character == '"') {
            return;
        }
        if (character != '\\') {
            fail("control character in a string");
        }
        readEscape(text);
    }
}

void JsonReader::readEscape(std::string &text)
{
    const int escaped = take();
    switch (escaped) {
    case '"':
    case '\\':
    case '/':
        text += static_cast<char>(escaped);
        return;
    case 'b':
        text += '\b';
        return;
    case 'f':
        text += '\f';
        return;
    case 'n':
        text += '\n';
        return;
    case 'r':
        text += '\r';
        return;
    case 't':
        text += '\t';
        return;
    case 'u': {
        unsigned codePoint = readHexQuad();
        if (codePoint >= 0xD800 && codePoint < 0xDC00) {
            if (take() != '\\' || take() != 'u') {
                fail("unpaired surrogate");
            }
            const unsigned low = readHexQuad();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("unpaired surrogate");
            }
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        } else if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
            fail("unpaired surrogate");
        }
        appendUtf8(text, codePoint);
        return;
    }
    default:
        fail("bad escape");
    }
}

unsigned JsonReader::readHexQuad()
{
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
    ++m_position; // the opening quote, already seen
    for (;;) {
        m_position += JsonScan::plainStringRun(m_position, static_cast<std::size_t>(m_end - m_position));
        if (m_position == m_end) {
            if (!refill()) {
                fail("unterminated string");
            }
            continue;
        }
        const char character = *m_position++;
        if (character == '"') {
            return;
        }
        if (character != '\\') {
            fail("control character in a string");
        }
        // A skipped string is checked like a read one; escapes are rare enough to decode.
        std::string discarded;
        readEscape(discarded);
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
    // One loop over the tokens of the whole value instead of a call per token, since skipped
    // values are most of a registry. It refuses what reading the value token by token refuses.
    const int outer = m_depth;
    for (;;) {
        // A value is expected here.
        const int character = skipSpace();
        if (character == '{' || character == '[') {
            if (++m_depth > deepestNesting) {
                fail("too deeply nested");
            }
            ++m_position;
            const bool object = character == '{';
            m_inObject[m_depth] = object;
            if (skipSpace() != (object ? '}' : ']')) {
                if (object) {
                    skipKey();
                }
                continue;
            }
            ++m_position;
            --m_depth;
        } else {
            skipScalar(character);
        }
        // A value ended: close containers until one continues with a comma.
        for (;;) {
            if (m_depth == outer) {
                return;
            }
            const bool object = m_inObject[m_depth];
            const int next = skipSpace();
            if (next == (object ? '}' : ']')) {
                ++m_position;
                --m_depth;
                continue;
            }
            if (next != ',') {
                failExpecting(',');
            }
            ++m_position;
            if (object) {
                skipKey();
            }
            break;
        }
    }
}

void JsonReader::skipKey()
{
    if (skipSpace() != '"') {
        fail("expected a key");
    }
    skipString();
    expect(':');
}

void JsonReader::skipScalar(int character)
{
    switch (character) {
    case '"':
        skipString();
        return;
    case 't':
        skipLiteral("true");
        return;
    case 'f':
        skipLiteral("false");
        return;
    case 'n':
        skipLiteral("null");
        return;
    case '-':
    case '0' ... '9':
        skipNumber();
        return;
    case endOfInput:
        fail("unexpected end of data");
    default:
        fail("unexpected character");
    }
}

void JsonReader::finish()
{
    if (skipSpace() != endOfInput) {
        fail("unexpected data after the document");
    }
}

} // namespace kiv::front
