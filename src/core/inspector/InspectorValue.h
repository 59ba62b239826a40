#pragma once

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace kiv {

/// The plain JSON value an event carries. Integers a double holds exactly read as numbers; only
/// larger ones keep their exact 64-bit value, so an integer never equals a number.
struct InspectorValue
{
    using Array = std::vector<InspectorValue>;
    using Object = std::map<QString, InspectorValue>;
    std::variant<std::monostate, bool, std::int64_t, double, QString, Array, Object> value;

    bool isNull() const { return std::holds_alternative<std::monostate>(value); }
    /// A string as it is; anything else as indented JSON with sorted keys and plain slashes.
    QString pretty() const;

    friend bool operator==(const InspectorValue &, const InspectorValue &);
};

void to_json(nlohmann::json &json, const InspectorValue &value);
void from_json(const nlohmann::json &json, InspectorValue &value);

} // namespace kiv
