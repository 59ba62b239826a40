#include "controlwire/ControlValue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "controlwire/PrettyJson.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"
#include "runtimerules/JsonScan.h"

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

/// What a byte of a string becomes in JSON text.
enum ByteClass : unsigned char
{
    kept,      ///< itself
    escaped,   ///< a backslash and one letter
    control,   ///< "\u00" and two hex digits
    multibyte, ///< the start or a part of a UTF-8 sequence, checked
};

constexpr std::array<ByteClass, 256> byteClasses(bool escapeSlashes)
{
    std::array<ByteClass, 256> classes{};
    for (std::size_t byte = 0; byte < classes.size(); ++byte) {
        classes[byte] = byte < 0x20 || byte == 0x7F ? control : byte >= 0x80 ? multibyte : kept;
    }
    for (const unsigned char byte : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) {
        classes[byte] = escaped;
    }
    if (escapeSlashes) {
        classes['/'] = escaped;
    }
    return classes;
}

constexpr std::array<ByteClass, 256> slashesKept = byteClasses(false);
constexpr std::array<ByteClass, 256> slashesEscaped = byteClasses(true);

char escapeLetter(unsigned char byte)
{
    switch (byte) {
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    default:
        return static_cast<char>(byte); // '"', '\\' and '/' stand for themselves
    }
}

/// Copies sixteen bytes from `from` (fewer when the text ends first) to `to`, and says how many of
/// them, from the first, a JSON string keeps as they are: the rest is written over.
std::size_t copyKeptRun(const char *from, const char *end, char *to, bool escapeSlashes)
{
    constexpr std::size_t block = JsonScan::blockSize;
    const auto left = static_cast<std::size_t>(end - from);
    if (left >= block) {
        std::memcpy(to, from, block);
        return JsonScan::writtenBlockRun(from, escapeSlashes);
    }
    // The last bytes are scanned in a copy, so nothing past the text is read.
    char last[block] = {};
    std::memcpy(last, from, left);
    std::memcpy(to, last, block);
    return std::min(left, JsonScan::writtenBlockRun(last, escapeSlashes));
}

/// Compact JSON, with the keys of every object sorted when `sortKeys`.
void write(std::string &out, const ControlValue &value, bool sortKeys)
{
    switch (value.kind()) {
    case ControlValue::Kind::object: {
        std::vector<const ControlValue::Member *> members;
        for (const ControlValue::Member &member : value.members()) {
            members.push_back(&member);
        }
        if (sortKeys) {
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
            appendJsonString(out, member->first, false);
            out += ':';
            write(out, member->second, sortKeys);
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
            write(out, element, sortKeys);
        }
        out += ']';
        break;
    }
    case ControlValue::Kind::string:
        appendJsonString(out, value.text(), false);
        break;
    case ControlValue::Kind::number:
        appendJsonNumber(out, value.number());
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

void appendJsonNumber(std::string &out, double number)
{
    if (!std::isfinite(number)) {
        throw FrontError("The data could not be written as JSON: a number is not finite.");
    }
    char buffer[32];
    // The shortest text that reads back as the same double; whole numbers get no fraction.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

void appendJsonString(std::string &out, const std::string &text, bool escapeSlashes)
{
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr char replacement[] = "\uFFFD";
    // The text is written a piece at a time into room on the stack for the worst case, six bytes
    // a byte ("\u001f"), and each piece is appended at once; the bytes kept as they are go sixteen
    // at a time. A piece may end up to a block and a UTF-8 sequence past its end.
    constexpr std::size_t piece = 512;
    constexpr std::size_t widest = 6;
    constexpr std::size_t block = JsonScan::blockSize;
    char local[(piece + block + 3) * widest + block];
    const std::array<ByteClass, 256> &classes = escapeSlashes ? slashesEscaped : slashesKept;
    const char *from = text.data();
    const char *const end = from + text.size();
    out += '"';
    while (from != end) {
        const char *const stop = from + std::min<std::size_t>(piece, static_cast<std::size_t>(end - from));
        char *to = local;
        while (from < stop) {
            const std::size_t run = copyKeptRun(from, end, to, escapeSlashes);
            from += run;
            to += run;
            if (run == block || from == end) {
                continue;
            }
            const auto byte = static_cast<unsigned char>(*from);
            switch (classes[byte]) {
            case kept:
                *to++ = *from;
                break;
            case escaped:
                to[0] = '\\';
                to[1] = escapeLetter(byte);
                to += 2;
                break;
            case control:
                std::memcpy(to, "\\u00", 4);
                to[4] = hex[byte >> 4];
                to[5] = hex[byte & 0x0F];
                to += 6;
                break;
            case multibyte: {
                const std::size_t length =
                    utf8SequenceLength(text, static_cast<std::size_t>(from - text.data()));
                if (length == 0) {
                    std::memcpy(to, replacement, sizeof replacement - 1);
                    to += sizeof replacement - 1;
                } else {
                    std::memcpy(to, from, length);
                    to += length;
                    from += length - 1;
                }
                break;
            }
            }
            ++from;
        }
        out.append(local, to);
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
    write(out, *this, false);
    return out;
}

std::string ControlValue::sortedCompactJson() const
{
    std::string out;
    write(out, *this, true);
    return out;
}

std::string ControlValue::prettyJson() const
{
    // One pretty printer for trees and for a reply's text alike.
    const std::string compact = compactJson();
    JsonReader reader(compact);
    std::string out;
    appendPrettyJson(out, reader, 0);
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
