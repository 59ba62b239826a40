#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::front {

class JsonReader;

/// The JSON value tree a control reply carries as its data. Numbers are always 64-bit floating
/// point: the channel has no integer case, so a port or a count reads back as the equal double.
class ControlValue
{
public:
    enum class Kind
    {
        object,
        array,
        string,
        number,
        boolean,
        null
    };
    using Member = std::pair<std::string, ControlValue>;
    /// Members in the order they were set; a key appears once.
    using Object = std::vector<Member>;
    using Array = std::vector<ControlValue>;

    ControlValue() = default;
    ControlValue(std::string text);
    ControlValue(const char *text);
    ControlValue(double number);
    ControlValue(bool boolean);
    static ControlValue object(Object members = {});
    static ControlValue array(Array elements = {});

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    const Object &members() const;
    const Array &elements() const;
    const std::string &text() const;
    double number() const;
    bool boolean() const;

    /// The member's value, or nothing when this is not an object or has no such key.
    const ControlValue *find(const std::string &key) const;
    /// Sets a member of an object, replacing a member of the same key.
    void set(const std::string &key, ControlValue value);
    /// Appends an element to an array.
    void append(ControlValue value);

    bool operator==(const ControlValue &other) const;

    /// Compact JSON: no white space between tokens, every control character escaped, so the
    /// text holds no line feed. Throws FrontError for a number JSON cannot hold (NaN, infinity).
    std::string compactJson() const;
    /// Compact JSON with the keys of every object sorted, '/' written plainly.
    std::string sortedCompactJson() const;
    /// Indented JSON with the keys of every object sorted and every '/' written as "\/".
    std::string prettyJson() const;

    /// Reads the next value of `reader`, whatever its kind. Throws FrontError.
    static ControlValue read(JsonReader &reader);
    /// The same for text from a peer that may nest without end: containers deeper than
    /// `depthLimit` are refused rather than exhausting the stack.
    static ControlValue read(JsonReader &reader, std::size_t depthLimit);

private:
    struct Null
    {
        bool operator==(const Null &) const = default;
    };
    std::variant<Object, Array, std::string, double, bool, Null> m_value{Null{}};
};

/// Appends `number` in its shortest JSON form; throws FrontError for one JSON cannot hold.
void appendJsonNumber(std::string &out, double number);
/// Appends `text` as a JSON string literal. Bytes that are not UTF-8 become U+FFFD, so the
/// result is always valid JSON.
void appendJsonString(std::string &out, const std::string &text, bool escapeSlashes);

} // namespace kiv::front
