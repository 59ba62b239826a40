#include "core/foundation/JsonPullReader.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"

namespace kiv {

namespace {

/// A double out of range for `std::from_chars`: strtod gives the infinity of an overflow (which
/// is refused) and the zero or subnormal of an underflow (which is kept), as the JSON library
/// sees them. The C locale keeps the decimal point a point whatever the user's locale is.
double outOfRangeDouble(const std::string &text)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return strtod_l(text.c_str(), nullptr, cLocale);
}

/// The number the scanner checked, in the kind the JSON library gives it; none when a double
/// cannot hold it.
std::optional<JsonPullReader::Number> jsonNumberOf(const std::string &text)
{
    using Number = JsonPullReader::Number;
    const bool negative = !text.empty() && text.front() == '-';
    const bool isInteger = text.find_first_of(".eE") == std::string::npos;
    Number number;
    if (isInteger) {
        // Whole numbers are kept exact while they fit 64 bits, as the JSON library keeps them.
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (std::size_t index = negative ? 1 : 0; index < text.size(); ++index) {
            const auto value = static_cast<std::uint64_t>(text[index] - '0');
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
    const char *end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number.floating);
    if (error == std::errc::result_out_of_range) {
        number.floating = outOfRangeDouble(text);
    } else if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    if (!std::isfinite(number.floating)) {
        return std::nullopt;
    }
    return number;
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

template <typename Step> auto JsonPullReader::scanned(Step step)
{
    try {
        return step();
    } catch (const front::FrontError &) {
        fail();
    }
}

JsonPullReader::JsonPullReader(QByteArrayView text, QString invalidMessage)
    : m_invalidMessage(std::move(invalidMessage))
{
    // The scanner checks a byte order mark as it is made.
    scanned([this, text] {
        m_reader = std::make_unique<front::JsonReader>(
            std::string_view(text.data(), static_cast<std::size_t>(text.size())));
    });
}

JsonPullReader::~JsonPullReader() = default;

void JsonPullReader::fail() const
{
    throw KIVError(m_invalidMessage);
}

JsonPullReader::Kind JsonPullReader::peek()
{
    switch (scanned([this] { return m_reader->peek(); })) {
    case front::JsonReader::Kind::object:
        return Kind::object;
    case front::JsonReader::Kind::array:
        return Kind::array;
    case front::JsonReader::Kind::string:
        return Kind::string;
    case front::JsonReader::Kind::number:
        return Kind::number;
    case front::JsonReader::Kind::boolean:
        return Kind::boolean;
    case front::JsonReader::Kind::null:
        break;
    }
    return Kind::null;
}

void JsonPullReader::beginObject()
{
    scanned([this] { m_reader->beginObject(); });
    m_scopes.push_back(Scope::object);
}

bool JsonPullReader::nextKey(std::string_view &key)
{
    if (m_scopes.empty() || m_scopes.back() != Scope::object) {
        fail();
    }
    const std::string *next = scanned([this] { return m_reader->nextKey(); });
    if (next == nullptr) {
        m_scopes.pop_back();
        return false;
    }
    key = *next;
    return true;
}

void JsonPullReader::beginArray()
{
    scanned([this] { m_reader->beginArray(); });
    m_scopes.push_back(Scope::array);
}

bool JsonPullReader::nextElement()
{
    if (m_scopes.empty() || m_scopes.back() != Scope::array) {
        fail();
    }
    const bool more = scanned([this] { return m_reader->nextElement(); });
    if (!more) {
        m_scopes.pop_back();
    }
    return more;
}

QString JsonPullReader::string()
{
    scanned([this] { m_reader->readString(m_scratch); });
    return QString::fromUtf8(m_scratch.data(), static_cast<qsizetype>(m_scratch.size()));
}

std::string JsonPullReader::utf8String()
{
    return scanned([this] { return m_reader->readString(); });
}

JsonPullReader::Number JsonPullReader::number()
{
    const std::optional<Number> number = jsonNumberOf(scanned([this] { return m_reader->readNumberText(); }));
    if (!number) {
        fail();
    }
    return *number;
}

bool JsonPullReader::boolean()
{
    return scanned([this] { return m_reader->readBoolean(); });
}

void JsonPullReader::null()
{
    scanned([this] { m_reader->readNull(); });
}

void JsonPullReader::skip()
{
    scanned([this] { m_reader->skipValue(); });
}

std::string JsonPullReader::rawText()
{
    const std::string_view text = scanned([this] { return m_reader->rawValue(); });
    const std::size_t indentation = 2 * m_scopes.size();
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t lineBreak = text.find('\n'); lineBreak != std::string_view::npos;
         lineBreak = text.find('\n', from)) {
        kept.append(text.substr(from, lineBreak + 1 - from));
        from = lineBreak + 1;
        // Only white space stands between a line break and the next token of a value.
        std::size_t spaces = 0;
        while (spaces < indentation && from + spaces < text.size() && text[from + spaces] == ' ') {
            ++spaces;
        }
        from += spaces;
    }
    kept.append(text.substr(from));
    return kept;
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
    if (!m_scopes.empty()) {
        fail();
    }
    // The scanner ends the text at a NUL byte after the document, as the JSON library does.
    scanned([this] { m_reader->finish(); });
}

} // namespace kiv
