#include "cli/front/JsonReader.h"

#include <charconv>
#include <cmath>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "cli/front/JsonScan.h"

// The token loop's steps are lambdas over its registers, which GCC would rather call.
#define KIV_ALWAYS_INLINE __attribute__((always_inline))

namespace kiv::front {

namespace {

constexpr int endOfInput = -1;

/// Keys are a few bytes long: comparing them here costs less than calling the library.
inline bool isAmong(std::string_view key, std::initializer_list<std::string_view> wanted)
{
    for (const std::string_view name : wanted) {
        if (name.size() != key.size()) {
            continue;
        }
        std::size_t index = 0;
        while (index != key.size() && name[index] == key[index]) {
            ++index;
        }
        if (index == key.size()) {
            return true;
        }
    }
    return false;
}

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

const std::string *JsonReader::nextKey()
{
    if (skipSpace() == '}') {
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

const std::string *JsonReader::nextKeyAmong(std::initializer_list<std::string_view> wanted)
{
    return skim(&wanted) ? &m_key : nullptr;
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
        // Paths written with escaped slashes are common enough to take the short way.
        if (m_position != m_end && (*m_position == '/' || *m_position == '\\' || *m_position == '"')) {
            text += *m_position++;
            continue;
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

double JsonReader::readNumber()
{
    if (peek() != Kind::number) {
        fail("expected a number");
    }
    std::string token;
    for (;;) {
        const int character = current();
        if (!(character == '-' || (character >= '0' && character <= '9') || character == '.' || character == 'e' ||
              character == 'E' || character == '+')) {
            break;
        }
        token += static_cast<char>(character);
        ++m_position;
        if (token.size() > 4096) {
            fail("number too long");
        }
    }
    // The grammar of a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t index = 0;
    const auto digits = [&]() {
        const std::size_t start = index;
        while (index < token.size() && token[index] >= '0' && token[index] <= '9') {
            ++index;
        }
        return index - start;
    };
    if (index < token.size() && token[index] == '-') {
        ++index;
    }
    const std::size_t integerStart = index;
    const std::size_t integerDigits = digits();
    if (integerDigits == 0 || (integerDigits > 1 && token[integerStart] == '0')) {
        fail("bad number");
    }
    if (index < token.size() && token[index] == '.') {
        ++index;
        if (digits() == 0) {
            fail("bad number");
        }
    }
    if (index < token.size() && (token[index] == 'e' || token[index] == 'E')) {
        ++index;
        if (index < token.size() && (token[index] == '+' || token[index] == '-')) {
            ++index;
        }
        if (digits() == 0) {
            fail("bad number");
        }
    }
    if (index != token.size()) {
        fail("bad number");
    }
    double value = 0;
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    if (result.ec != std::errc() || !std::isfinite(value)) {
        fail("number out of range");
    }
    return value;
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
    skim(nullptr);
}

bool JsonReader::skim(const std::initializer_list<std::string_view> *wanted)
{
    // One loop over the tokens, holding the position in registers, instead of a call per token:
    // skipped values and keys are most of a registry. It refuses what reading the same text token
    // by token refuses.
    const int home = m_depth;
    const char *position = m_position;
    const char *end = m_end;
    auto refillHere = [&]() {
        m_position = position;
        const bool any = refill();
        position = m_position;
        end = m_end;
        return any;
    };
    // Runs one of the reader's own steps from here.
    auto step = [&](auto &&run) {
        m_position = position;
        run();
        position = m_position;
        end = m_end;
    };
    auto nextToken = [&]() KIV_ALWAYS_INLINE -> int {
        for (;;) {
            if (position != end && static_cast<unsigned char>(*position) > ' ') {
                return static_cast<unsigned char>(*position);
            }
            position += JsonScan::spaceRun(position, static_cast<std::size_t>(end - position));
            if (position != end) {
                return static_cast<unsigned char>(*position);
            }
            if (!refillHere()) {
                return endOfInput;
            }
        }
    };
    auto skipPast = [&](char character) KIV_ALWAYS_INLINE {
        if (nextToken() != static_cast<unsigned char>(character)) {
            failExpecting(character);
        }
        ++position;
    };
    auto skipString = [&]() KIV_ALWAYS_INLINE {
        ++position; // the opening quote
        for (;;) {
            position += JsonScan::plainStringRun(position, static_cast<std::size_t>(end - position));
            if (position == end) {
                if (!refillHere()) {
                    fail("unterminated string");
                }
                continue;
            }
            const char character = *position++;
            if (character == '"') {
                return;
            }
            if (character != '\\') {
                fail("control character in a string");
            }
            if (position != end && (*position == '/' || *position == '\\' || *position == '"')) {
                ++position;
                continue;
            }
            // Other escapes are rare enough to decode.
            step([this] {
                std::string discarded;
                readEscape(discarded);
            });
        }
    };
    auto skipLiteralHere = [&](std::string_view word) KIV_ALWAYS_INLINE {
        if (static_cast<std::size_t>(end - position) >= word.size() &&
            std::string_view(position, word.size()) == word) {
            position += word.size();
            return;
        }
        step([this, word] { skipLiteral(word); });
    };
    // Reads the key at the position into m_key if it is wanted, and says whether it is. A key
    // without escapes that ends within the buffer is compared where it lies.
    auto readWantedKey = [&]() KIV_ALWAYS_INLINE {
        const char *start = position + 1;
        const std::size_t run = JsonScan::plainStringRun(start, static_cast<std::size_t>(end - start));
        if (start + run != end && start[run] == '"') {
            const std::string_view key(start, run);
            position = start + run + 1;
            if (!isAmong(key, *wanted)) {
                return false;
            }
            m_key.assign(key);
            return true;
        }
        step([this] { readString(m_key); });
        return isAmong(m_key, *wanted);
    };
    auto skipKey = [&]() KIV_ALWAYS_INLINE {
        if (nextToken() != '"') {
            fail("expected a key");
        }
        skipString();
        skipPast(':');
    };

    bool isValueNext = wanted == nullptr;
    for (;;) {
        if (isValueNext) {
            const int character = nextToken();
            switch (character) {
            case '{':
            case '[': {
                if (++m_depth > deepestNesting) {
                    fail("too deeply nested");
                }
                ++position;
                const bool object = character == '{';
                m_inObject[m_depth] = object;
                if (nextToken() != (object ? '}' : ']')) {
                    if (object) {
                        skipKey();
                    }
                    continue;
                }
                ++position;
                --m_depth;
                break;
            }
            case '"':
                skipString();
                break;
            case 't':
                skipLiteralHere("true");
                break;
            case 'f':
                skipLiteralHere("false");
                break;
            case 'n':
                skipLiteralHere("null");
                break;
            case '-':
            case '0' ... '9':
                step([this] { skipNumber(); });
                break;
            case endOfInput:
                fail("unexpected end of data");
            default:
                fail("unexpected character");
            }
        }
        isValueNext = true;
        // A value ended (or the search for a key begins): close containers until one goes on.
        for (;;) {
            if (m_depth == home) {
                if (wanted == nullptr) {
                    m_position = position;
                    return false;
                }
                const int character = nextToken();
                if (character == '}') {
                    m_position = position + 1;
                    --m_depth;
                    return false;
                }
                if (!m_first[home]) {
                    if (character != ',') {
                        failExpecting(',');
                    }
                    ++position;
                }
                m_first[home] = false;
                if (nextToken() != '"') {
                    fail("expected a key");
                }
                const bool isWanted = readWantedKey();
                skipPast(':');
                if (isWanted) {
                    m_position = position;
                    return true;
                }
                break;
            }
            const bool object = m_inObject[m_depth];
            const int character = nextToken();
            if (character == (object ? '}' : ']')) {
                ++position;
                --m_depth;
                continue;
            }
            if (character != ',') {
                failExpecting(',');
            }
            ++position;
            if (object) {
                skipKey();
            }
            break;
        }
    }
}

void JsonReader::finish()
{
    if (skipSpace() != endOfInput) {
        fail("unexpected data after the document");
    }
}

} // namespace kiv::front
