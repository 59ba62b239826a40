#include "runtimerules/JsonReader.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonScan.h"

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

JsonReader::JsonReader(BoundedFileReader &file)
    : m_file(&file)
    , m_position(m_buffer)
    , m_end(m_buffer)
{
    skipByteOrderMark();
}

JsonReader::JsonReader(std::string_view text)
    : m_position(text.data())
    , m_end(text.data() + text.size())
{
    skipByteOrderMark();
}

void JsonReader::skipByteOrderMark()
{
    // Allowed at the very start, and only a whole one.
    if (current() == 0xEF) {
        ++m_position;
        if (take() != 0xBB || take() != 0xBF) {
            fail("incomplete byte order mark");
        }
    }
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
    expect('{');
    open(true);
}

const std::string *JsonReader::nextKey()
{
    if (skipSpace() == '}') {
        ++m_position;
        --m_depth;
        return nullptr;
    }
    Open &container = m_open[static_cast<std::size_t>(m_depth)];
    if (!container.first) {
        expect(',');
    }
    container.first = false;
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
    expect('[');
    open(false);
}

bool JsonReader::nextElement()
{
    if (skipSpace() == ']') {
        ++m_position;
        --m_depth;
        return false;
    }
    Open &container = m_open[static_cast<std::size_t>(m_depth)];
    if (!container.first) {
        expect(',');
    }
    container.first = false;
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
        const std::size_t run =
            JsonScan::plainStringRun(m_position, static_cast<std::size_t>(m_end - m_position));
        text.append(m_position, run);
        m_position += run;
        if (m_position == m_end) {
            if (!refill()) {
                fail("unterminated string");
            }
            continue;
        }
        const auto character = static_cast<unsigned char>(*m_position);
        if (character >= 0x80) {
            readMultibyte(&text);
            continue;
        }
        ++m_position;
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

void JsonReader::readMultibyte(std::string *text)
{
    // The well-formed sequences of the Unicode standard: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    const int lead = take();
    std::size_t length = 0;
    int secondLow = 0x80;
    int secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        secondLow = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        secondHigh = 0x9F;
    } else if (lead == 0xF0) {
        length = 4;
        secondLow = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        secondHigh = 0x8F;
    } else {
        fail("invalid UTF-8 in a string");
    }
    if (text != nullptr) {
        *text += static_cast<char>(lead);
    }
    for (std::size_t index = 1; index < length; ++index) {
        const int next = take();
        if (next < (index == 1 ? secondLow : 0x80) || next > (index == 1 ? secondHigh : 0xBF)) {
            fail("invalid UTF-8 in a string");
        }
        if (text != nullptr) {
            *text += static_cast<char>(next);
        }
    }
}

bool JsonReader::scanNumber()
{
    m_number.clear();
    auto digits = [this] {
        int character = current();
        if (character < '0' || character > '9') {
            fail("bad number");
        }
        do {
            m_number += static_cast<char>(character);
            ++m_position;
            character = current();
        } while (character >= '0' && character <= '9');
    };
    if (current() == '-') {
        m_number += '-';
        ++m_position;
    }
    if (current() == '0') {
        m_number += '0'; // no digit may follow a leading zero: the next token refuses it
        ++m_position;
    } else {
        digits();
    }
    const std::size_t integerDigits = m_number.size() - (m_number[0] == '-' ? 1 : 0);
    bool isInteger = true;
    if (current() == '.') {
        m_number += '.';
        ++m_position;
        digits();
        isInteger = false;
    }
    const int exponent = current();
    if (exponent == 'e' || exponent == 'E') {
        m_number += static_cast<char>(exponent);
        ++m_position;
        const int sign = current();
        if (sign == '+' || sign == '-') {
            m_number += static_cast<char>(sign);
            ++m_position;
        }
        digits();
        isInteger = false;
    }
    // Without an exponent, a double holds every number of up to 308 integer digits; only the
    // others are converted to see whether they overflow. The C locale keeps the point a point.
    if (exponent == 'e' || exponent == 'E' || integerDigits > 308) {
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        if (!std::isfinite(strtod_l(m_number.c_str(), nullptr, cLocale))) {
            fail("number out of range");
        }
    }
    return isInteger;
}

std::optional<long long> JsonReader::readInteger()
{
    if (peek() != Kind::number || !scanNumber()) {
        fail("expected an integer");
    }
    const bool negative = m_number[0] == '-';
    const std::uint64_t largest = negative ? std::uint64_t(1) << 63 : std::numeric_limits<long long>::max();
    std::uint64_t magnitude = 0;
    for (std::size_t index = negative ? 1 : 0; index < m_number.size(); ++index) {
        const auto digit = static_cast<std::uint64_t>(m_number[index] - '0');
        if (magnitude > (largest - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<long long>(magnitude);
    }
    return magnitude == largest ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
}

double JsonReader::readNumber()
{
    if (peek() != Kind::number) {
        fail("expected a number");
    }
    scanNumber();
    double value = 0;
    const auto result = std::from_chars(m_number.data(), m_number.data() + m_number.size(), value);
    if (result.ec != std::errc() || !std::isfinite(value)) {
        fail("number out of range");
    }
    return value;
}

std::string JsonReader::readNumberText()
{
    if (peek() != Kind::number) {
        fail("expected a number");
    }
    scanNumber();
    return m_number;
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

void JsonReader::skipValue()
{
    skim(nullptr);
}

std::string_view JsonReader::rawValue()
{
    if (m_file != nullptr) {
        fail("the raw text of a value needs the whole text");
    }
    skipSpace();
    const char *start = m_position;
    skim(nullptr);
    return {start, static_cast<std::size_t>(m_position - start)};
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
            const auto character = static_cast<unsigned char>(*position);
            if (character >= 0x80) {
                step([this] { readMultibyte(nullptr); });
                continue;
            }
            ++position;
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
                ++position;
                const bool object = character == '{';
                open(object);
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
                step([this] { scanNumber(); });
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
                Open &container = m_open[static_cast<std::size_t>(home)];
                if (!container.first) {
                    if (character != ',') {
                        failExpecting(',');
                    }
                    ++position;
                }
                container.first = false;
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
            const bool object = m_open[static_cast<std::size_t>(m_depth)].object;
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
    // The app's reader takes a NUL byte after the document as the end of the text, so whatever
    // follows one (the zeros a crash can leave at the end of a file) is ignored here too.
    const int character = skipSpace();
    if (character != endOfInput && character != 0) {
        fail("unexpected data after the document");
    }
}

} // namespace kiv::front
