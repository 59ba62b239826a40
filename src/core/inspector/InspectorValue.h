#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace kiv {

/// The plain JSON value an event carries, as PHP sent it: an integer stays an integer (42, never
/// 42.0) and an object keeps its keys in the order they arrived, which is the order of the PHP
/// array it was encoded from. Only an integer beyond 64 signed bits is read as a number.
struct InspectorValue
{
    using Array = std::vector<InspectorValue>;
    using Object = std::vector<std::pair<QString, InspectorValue>>;
    std::variant<std::monostate, bool, std::int64_t, double, QString, Array, Object> value;

    bool isNull() const { return std::holds_alternative<std::monostate>(value); }
    /// A string as it is; anything else as indented JSON with its keys in their order and plain
    /// slashes.
    QString pretty() const;

    friend bool operator==(const InspectorValue &, const InspectorValue &);
};

namespace detail {
// Defines the value's constructor and destructor here, where the type is complete: clang
// otherwise first meets them while completing the object member pair inside a `std::get_if` on
// the variant, and refuses the cycle that makes.
inline void defineInspectorValueMembers()
{
    [[maybe_unused]] const InspectorValue value;
}
} // namespace detail

/// Both JSON types: `ordered_json` keeps an object's keys in their order, the plain one sorts them
/// (stored files).
void to_json(nlohmann::json &json, const InspectorValue &value);
void to_json(nlohmann::ordered_json &json, const InspectorValue &value);
void from_json(const nlohmann::json &json, InspectorValue &value);
void from_json(const nlohmann::ordered_json &json, InspectorValue &value);

} // namespace kiv
