#include "core/foundation/JsonPullReader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

bool isDigit(char character)
{
    return character >= '0' && character <= '9';
}

bool isWhiteSpace(char character)
{
    return character == ' ' || character == '\n' || character == '\r' || character == '\t';
}

void appendUtf8(std::string &text, unsigned codePoint)
{
    if (codePoint < 0x80) {
        text.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

/// A double out of range for `std::from_chars`: strtod gives the infinity of an overflow (which
/// is refused) and the zero or subnormal of an underflow (which is kept), as the JSON library
/// sees them. The C locale keeps the decimal point a point whatever the user's locale is.
double outOfRangeDouble(const std::string &text)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtod_l(text.c_str(), nullptr, cLocale);
}

} // namespace

double JsonPullReader::Number::toDouble() const
{
    switch (type) {
    case Type::integer:
        return static_cast<double>(integer);
    case Type::unsignedInteger:
        return static_cast<double>(unsignedInteger);
    case Type::floating:
        break;
    }
    return floating;
}

JsonPullReader::JsonPullReader(QByteArrayView text, QString invalidMessage)
    : m_position(text.data())
    , m_end(text.data() + text.size())
    , m_invalidMessage(std::move(invalidMessage))
{
    // A byte order mark is allowed at the very start, and only a whole one.
    if (m_position != m_end && static_cast<unsigned char>(*m_position) == 0xEF) {
        if (m_end - m_position < 3 || static_cast<unsigned char>(m_position[1]) != 0xBB ||
            static_cast<unsigned char>(m_position[2]) != 0xBF) {
            fail();
        }
        m_position += 3;
    }
}

void JsonPullReader::fail() const
{
    throw KIVError(m_invalidMessage);
}

void JsonPullReader::skipWhiteSpace()
{
    while (m_position != m_end && isWhiteSpace(*m_position)) {
        ++m_position;
    }
}

void JsonPullReader::expect(char character)
{
    skipWhiteSpace();
    if (m_position == m_end || *m_position != character) {
        fail();
    }
    ++m_position;
}

JsonPullReader::Kind JsonPullReader::peek()
{
    skipWhiteSpace();
    if (m_position == m_end) {
        fail();
    }
    switch (*m_position) {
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
        return Kind::number;
    default:
        if (isDigit(*m_position)) {
            return Kind::number;
        }
        fail();
    }
}

void JsonPullReader::beginContainer(char opening, Scope scope)
{
    expect(opening);
    m_scopes.push_back(scope);
    m_atContainerStart = true;
}

bool JsonPullReader::nextInContainer(char closing)
{
    skipWhiteSpace();
    if (m_position == m_end) {
        fail();
    }
    const bool atStart = m_atContainerStart;
    m_atContainerStart = false;
    if (*m_position == closing) {
        ++m_position;
        m_scopes.pop_back();
        return false;
    }
    if (!atStart) {
        if (*m_position != ',') {
            fail();
        }
        ++m_position;
    }
    return true;
}

void JsonPullReader::beginObject()
{
    beginContainer('{', Scope::object);
}

bool JsonPullReader::nextKey(std::string_view &key)
{
    Q_ASSERT(!m_scopes.empty() && m_scopes.back() == Scope::object && "keys are read inside an object");
    if (!nextInContainer('}')) {
        return false;
    }
    skipWhiteSpace();
    if (m_position == m_end || *m_position != '"') {
        fail();
    }
    bool isAscii = true;
    key = rawString(m_key, isAscii);
    expect(':');
    return true;
}

void JsonPullReader::beginArray()
{
    beginContainer('[', Scope::array);
}

bool JsonPullReader::nextElement()
{
    Q_ASSERT(!m_scopes.empty() && m_scopes.back() == Scope::array && "elements are read inside an array");
    return nextInContainer(']');
}

std::string_view JsonPullReader::rawString(std::string &decoded, bool &isAscii)
{
    expect('"');
    const char *start = m_position;
    // Most strings hold no escape: they are checked in place and handed out as a view.
    while (true) {
        if (m_position == m_end) {
            fail();
        }
        const auto byte = static_cast<unsigned char>(*m_position);
        if (byte == '"') {
            const std::string_view text(start, static_cast<std::size_t>(m_position - start));
            ++m_position;
            return text;
        }
        if (byte == '\\') {
            break;
        }
        if (byte < 0x20) {
            fail();
        }
        if (byte < 0x80) {
            ++m_position;
        } else {
            isAscii = false;
            m_position += multibyteLength();
        }
    }
    decoded.assign(start, m_position);
    while (true) {
        if (m_position == m_end) {
            fail();
        }
        const auto byte = static_cast<unsigned char>(*m_position);
        if (byte == '"') {
            ++m_position;
            return decoded;
        }
        if (byte == '\\') {
            ++m_position;
            if (!escape(decoded)) {
                isAscii = false;
            }
        } else if (byte < 0x20) {
            fail();
        } else if (byte < 0x80) {
            decoded.push_back(static_cast<char>(byte));
            ++m_position;
        } else {
            isAscii = false;
            const std::size_t length = multibyteLength();
            decoded.append(m_position, length);
            m_position += length;
        }
    }
}

std::size_t JsonPullReader::multibyteLength() const
{
    // The well-formed sequences of the Unicode standard (table 3-7): no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    const auto byteAt = [this](std::ptrdiff_t offset) -> unsigned {
        return m_end - m_position > offset ? static_cast<unsigned char>(m_position[offset]) : 0u;
    };
    const auto inRange = [](unsigned byte, unsigned low, unsigned high) {
        return byte >= low && byte <= high;
    };
    const unsigned lead = byteAt(0);
    std::size_t length = 0;
    unsigned secondLow = 0x80;
    unsigned secondHigh = 0xBF;
    if (inRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        secondLow = 0xA0;
    } else if (inRange(lead, 0xE1, 0xEC) || inRange(lead, 0xEE, 0xEF)) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        secondHigh = 0x9F;
    } else if (lead == 0xF0) {
        length = 4;
        secondLow = 0x90;
    } else if (inRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        secondHigh = 0x8F;
    } else {
        fail();
    }
    if (!inRange(byteAt(1), secondLow, secondHigh)) {
        fail();
    }
    for (std::size_t index = 2; index < length; ++index) {
        if (!inRange(byteAt(static_cast<std::ptrdiff_t>(index)), 0x80, 0xBF)) {
            fail();
        }
    }
    return length;
}

unsigned JsonPullReader::hexQuad()
{
    if (m_end - m_position < 4) {
        fail();
    }
    unsigned value = 0;
    for (int index = 0; index < 4; ++index) {
        const char digit = *m_position++;
        value <<= 4;
        if (isDigit(digit)) {
            value |= static_cast<unsigned>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
            value |= static_cast<unsigned>(digit - 'a' + 10);
        } else if (digit >= 'A' && digit <= 'F') {
            value |= static_cast<unsigned>(digit - 'A' + 10);
        } else {
            fail();
        }
    }
    return value;
}

bool JsonPullReader::escape(std::string &decoded)
{
    if (m_position == m_end) {
        fail();
    }
    const char kind = *m_position++;
    switch (kind) {
    case '"':
    case '\\':
    case '/':
        decoded.push_back(kind);
        return true;
    case 'b':
        decoded.push_back('\b');
        return true;
    case 'f':
        decoded.push_back('\f');
        return true;
    case 'n':
        decoded.push_back('\n');
        return true;
    case 'r':
        decoded.push_back('\r');
        return true;
    case 't':
        decoded.push_back('\t');
        return true;
    case 'u':
        break;
    default:
        fail();
    }
    unsigned codePoint = hexQuad();
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
        fail(); // a low surrogate without its high one
    }
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
        if (m_end - m_position < 2 || m_position[0] != '\\' || m_position[1] != 'u') {
            fail();
        }
        m_position += 2;
        const unsigned low = hexQuad();
        if (low < 0xDC00 || low > 0xDFFF) {
            fail();
        }
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(decoded, codePoint);
    return codePoint < 0x80;
}

QString JsonPullReader::string()
{
    bool isAscii = true;
    const std::string_view text = rawString(m_scratch, isAscii);
    const auto size = static_cast<qsizetype>(text.size());
    return isAscii ? QString::fromLatin1(text.data(), size) : QString::fromUtf8(text.data(), size);
}

std::string JsonPullReader::utf8String()
{
    bool isAscii = true;
    return std::string(rawString(m_scratch, isAscii));
}

JsonPullReader::Number JsonPullReader::number()
{
    skipWhiteSpace();
    const char *begin = m_position;
    const bool negative = m_position != m_end && *m_position == '-';
    if (negative) {
        ++m_position;
    }
    const auto digits = [this] {
        if (m_position == m_end || !isDigit(*m_position)) {
            fail();
        }
        while (m_position != m_end && isDigit(*m_position)) {
            ++m_position;
        }
    };
    if (m_position != m_end && *m_position == '0') {
        ++m_position; // no digit may follow a leading zero; the next token check refuses it
    } else {
        digits();
    }
    const char *integerEnd = m_position;
    bool isInteger = true;
    if (m_position != m_end && *m_position == '.') {
        ++m_position;
        digits();
        isInteger = false;
    }
    if (m_position != m_end && (*m_position == 'e' || *m_position == 'E')) {
        ++m_position;
        if (m_position != m_end && (*m_position == '+' || *m_position == '-')) {
            ++m_position;
        }
        digits();
        isInteger = false;
    }
    Number number;
    if (isInteger) {
        // Whole numbers are kept exact while they fit 64 bits, as the JSON library keeps them.
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (const char *digit = begin + (negative ? 1 : 0); digit != integerEnd; ++digit) {
            const auto value = static_cast<std::uint64_t>(*digit - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + value;
        }
        constexpr std::uint64_t lowestMagnitude = std::uint64_t(1) << 63;
        if (fits && !negative) {
            number.type = Number::Type::unsignedInteger;
            number.unsignedInteger = magnitude;
            return number;
        }
        if (fits && magnitude <= lowestMagnitude) {
            number.type = Number::Type::integer;
            number.integer = magnitude == lowestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(magnitude);
            return number;
        }
    }
    number.type = Number::Type::floating;
    const auto [end, error] = std::from_chars(begin, m_position, number.floating);
    if (error == std::errc::result_out_of_range) {
        number.floating = outOfRangeDouble(std::string(begin, m_position));
    } else if (error != std::errc() || end != m_position) {
        fail();
    }
    if (!std::isfinite(number.floating)) {
        fail();
    }
    return number;
}

void JsonPullReader::literal(std::string_view word)
{
    skipWhiteSpace();
    if (static_cast<std::size_t>(m_end - m_position) < word.size() ||
        std::string_view(m_position, word.size()) != word) {
        fail();
    }
    m_position += word.size();
}

bool JsonPullReader::boolean()
{
    skipWhiteSpace();
    const bool value = m_position != m_end && *m_position == 't';
    literal(value ? "true" : "false");
    return value;
}

void JsonPullReader::null()
{
    literal("null");
}

void JsonPullReader::skip()
{
    const std::size_t depth = m_scopes.size();
    std::string_view key;
    do {
        switch (peek()) {
        case Kind::object:
            beginObject();
            break;
        case Kind::array:
            beginArray();
            break;
        case Kind::string: {
            bool isAscii = true;
            rawString(m_scratch, isAscii);
            break;
        }
        case Kind::number:
            number();
            break;
        case Kind::boolean:
            boolean();
            break;
        case Kind::null:
            null();
            break;
        }
        while (m_scopes.size() > depth) {
            const bool more = m_scopes.back() == Scope::object ? nextKey(key) : nextElement();
            if (more) {
                break;
            }
        }
    } while (m_scopes.size() > depth);
}

nlohmann::json JsonPullReader::value()
{
    const std::size_t depth = m_scopes.size();
    nlohmann::json result;
    std::vector<nlohmann::json *> open;
    std::string key;
    // Places a value in the innermost open container; a repeated key replaces the earlier value.
    const auto place = [&](nlohmann::json item) -> nlohmann::json * {
        if (open.empty()) {
            result = std::move(item);
            return &result;
        }
        nlohmann::json &container = *open.back();
        if (container.is_array()) {
            container.push_back(std::move(item));
            return &container.back();
        }
        nlohmann::json &slot = container[key];
        slot = std::move(item);
        return &slot;
    };
    do {
        switch (peek()) {
        case Kind::object:
            open.push_back(place(nlohmann::json::object()));
            beginObject();
            break;
        case Kind::array:
            open.push_back(place(nlohmann::json::array()));
            beginArray();
            break;
        case Kind::string:
            place(utf8String());
            break;
        case Kind::number: {
            const Number read = number();
            switch (read.type) {
            case Number::Type::integer:
                place(read.integer);
                break;
            case Number::Type::unsignedInteger:
                place(read.unsignedInteger);
                break;
            case Number::Type::floating:
                place(read.floating);
                break;
            }
            break;
        }
        case Kind::boolean:
            place(boolean());
            break;
        case Kind::null:
            null();
            place(nullptr);
            break;
        }
        while (m_scopes.size() > depth) {
            std::string_view nextKeyText;
            const bool more = m_scopes.back() == Scope::object ? nextKey(nextKeyText) : nextElement();
            if (more) {
                key.assign(nextKeyText);
                break;
            }
            open.pop_back();
        }
    } while (m_scopes.size() > depth);
    return result;
}

void JsonPullReader::finish()
{
    skipWhiteSpace();
    // The JSON library takes a NUL byte between tokens as the end of the text, so whatever
    // follows one (the zeros a crash can leave at the end of a file) is ignored.
    if ((m_position != m_end && *m_position != '\0') || !m_scopes.empty()) {
        fail();
    }
}

} // namespace kiv
