#include "controlwire/ControlValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"

namespace kiv::front {

namespace {

/// The length of the UTF-8 sequence that starts at `index`, or 0 when it is not well formed.
std::size_t utf8SequenceLength(const std::string &text, std::size_t index)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned codePoint = 0;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (index + length > text.size()) {
        return 0;
    }
    for (std::size_t offset = 1; offset < length; ++offset) {
        if ((byte(index + offset) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(index + offset) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

/// The end of the run from `index` on of bytes that JSON text keeps as they are.
std::size_t plainRunEnd(const std::string &text, std::size_t index, bool escapeSlashes)
{
    while (index < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\' || (byte == '/' && escapeSlashes)) {
            break;
        }
        ++index;
    }
    return index;
}

void appendNumber(std::string &out, double number)
{
    if (!std::isfinite(number)) {
        throw FrontError("The data could not be written as JSON: a number is not finite.");
    }
    char buffer[32];
    // The shortest text that reads back as the same double; whole numbers get no fraction.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

struct Style
{
    bool pretty = false;
    bool sortKeys = false;
};

void write(std::string &out, const ControlValue &value, Style style, int depth)
{
    const bool pretty = style.pretty;
    const auto newline = [&](int level) {
        if (pretty) {
            out += '\n';
            out.append(static_cast<std::size_t>(level) * 2, ' ');
        }
    };
    switch (value.kind()) {
    case ControlValue::Kind::object: {
        std::vector<const ControlValue::Member *> members;
        for (const ControlValue::Member &member : value.members()) {
            members.push_back(&member);
        }
        if (style.sortKeys) {
            std::sort(members.begin(), members.end(),
                      [](const auto *left, const auto *right) { return left->first < right->first; });
        }
        out += '{';
        bool first = true;
        for (const ControlValue::Member *member : members) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(depth + 1);
            appendJsonString(out, member->first, pretty);
            out += pretty ? ": " : ":";
            write(out, member->second, style, depth + 1);
        }
        if (!members.empty()) {
            newline(depth);
        }
        out += '}';
        break;
    }
    case ControlValue::Kind::array: {
        out += '[';
        bool first = true;
        for (const ControlValue &element : value.elements()) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(depth + 1);
            write(out, element, style, depth + 1);
        }
        if (!value.elements().empty()) {
            newline(depth);
        }
        out += ']';
        break;
    }
    case ControlValue::Kind::string:
        appendJsonString(out, value.text(), pretty);
        break;
    case ControlValue::Kind::number:
        appendNumber(out, value.number());
        break;
    case ControlValue::Kind::boolean:
        out += value.boolean() ? "true" : "false";
        break;
    case ControlValue::Kind::null:
        out += "null";
        break;
    }
}

} // namespace

void appendJsonString(std::string &out, const std::string &text, bool escapeSlashes)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t index = 0;
    while (index < text.size()) {
        // Most of a listing is plain text: it goes out a run at a time, not a byte at a time.
        const std::size_t plain = plainRunEnd(text, index, escapeSlashes);
        if (plain > index) {
            out.append(text, index, plain - index);
            index = plain;
            continue;
        }
        const unsigned char byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, index);
            if (length == 0) {
                out += "\uFFFD";
                ++index;
            } else {
                out.append(text, index, length);
                index += length;
            }
            continue;
        }
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += escapeSlashes ? "\\/" : "/";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++index;
    }
    out += '"';
}

ControlValue::ControlValue(std::string text)
    : m_value(std::move(text))
{}

ControlValue::ControlValue(const char *text)
    : m_value(std::string(text))
{}

ControlValue::ControlValue(double number)
    : m_value(number)
{}

ControlValue::ControlValue(bool boolean)
    : m_value(boolean)
{}

ControlValue ControlValue::object(Object members)
{
    ControlValue value;
    value.m_value = Object{};
    for (Member &member : members) {
        value.set(member.first, std::move(member.second));
    }
    return value;
}

ControlValue ControlValue::array(Array elements)
{
    ControlValue value;
    value.m_value = std::move(elements);
    return value;
}

ControlValue::Kind ControlValue::kind() const
{
    return static_cast<Kind>(m_value.index());
}

const ControlValue::Object &ControlValue::members() const
{
    static const Object none;
    const Object *object = std::get_if<Object>(&m_value);
    return object != nullptr ? *object : none;
}

const ControlValue::Array &ControlValue::elements() const
{
    static const Array none;
    const Array *array = std::get_if<Array>(&m_value);
    return array != nullptr ? *array : none;
}

const std::string &ControlValue::text() const
{
    static const std::string none;
    const std::string *string = std::get_if<std::string>(&m_value);
    return string != nullptr ? *string : none;
}

double ControlValue::number() const
{
    const double *number = std::get_if<double>(&m_value);
    return number != nullptr ? *number : 0;
}

bool ControlValue::boolean() const
{
    const bool *boolean = std::get_if<bool>(&m_value);
    return boolean != nullptr && *boolean;
}

const ControlValue *ControlValue::find(const std::string &key) const
{
    for (const Member &member : members()) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

void ControlValue::set(const std::string &key, ControlValue value)
{
    Object *object = std::get_if<Object>(&m_value);
    if (object == nullptr) {
        m_value = Object{};
        object = std::get_if<Object>(&m_value);
    }
    for (Member &member : *object) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    object->emplace_back(key, std::move(value));
}

void ControlValue::append(ControlValue value)
{
    Array *array = std::get_if<Array>(&m_value);
    if (array == nullptr) {
        m_value = Array{};
        array = std::get_if<Array>(&m_value);
    }
    array->push_back(std::move(value));
}

bool ControlValue::operator==(const ControlValue &other) const
{
    if (kind() != other.kind()) {
        return false;
    }
    if (kind() == Kind::object) {
        // Member order carries no meaning.
        if (members().size() != other.members().size()) {
            return false;
        }
        for (const Member &member : members()) {
            const ControlValue *match = other.find(member.first);
            if (match == nullptr || !(*match == member.second)) {
                return false;
            }
        }
        return true;
    }
    return m_value == other.m_value;
}

std::string ControlValue::compactJson() const
{
    std::string out;
    write(out, *this, Style{}, 0);
    return out;
}

std::string ControlValue::sortedCompactJson() const
{
    std::string out;
    write(out, *this, Style{.pretty = false, .sortKeys = true}, 0);
    return out;
}

std::string ControlValue::prettyJson() const
{
    std::string out;
    write(out, *this, Style{.pretty = true, .sortKeys = true}, 0);
    return out;
}

ControlValue ControlValue::read(JsonReader &reader)
{
    return read(reader, std::numeric_limits<std::size_t>::max());
}

ControlValue ControlValue::read(JsonReader &reader, std::size_t depthLimit)
{
    switch (reader.peek()) {
    case JsonReader::Kind::null:
        reader.readNull();
        return {};
    case JsonReader::Kind::boolean:
        return ControlValue(reader.readBoolean());
    case JsonReader::Kind::string:
        return ControlValue(reader.readString());
    case JsonReader::Kind::number:
        return ControlValue(reader.readNumber());
    case JsonReader::Kind::object: {
        if (depthLimit == 0) {
            throw FrontError("The data is not valid JSON: it is nested too deeply.");
        }
        ControlValue value = object();
        reader.beginObject();
        while (const std::string *key = reader.nextKey()) {
            const std::string name = *key;
            // A repeated key keeps its last value, as every other reader of ours does.
            value.set(name, read(reader, depthLimit - 1));
        }
        return value;
    }
    case JsonReader::Kind::array: {
        if (depthLimit == 0) {
            throw FrontError("The data is not valid JSON: it is nested too deeply.");
        }
        ControlValue value = array();
        reader.beginArray();
        while (reader.nextElement()) {
            value.append(read(reader, depthLimit - 1));
        }
        return value;
    }
    }
    return {};
}

} // namespace kiv::front
