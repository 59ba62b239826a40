#include "core/control/ControlValueEncoding.h"

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv {

front::ControlValue encodeControlValue(const nlohmann::json &json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::object: {
        front::ControlValue value = front::ControlValue::object();
        for (const auto &[key, member] : json.items()) {
            value.set(key, encodeControlValue(member));
        }
        return value;
    }
    case nlohmann::json::value_t::array: {
        front::ControlValue value = front::ControlValue::array();
        for (const nlohmann::json &element : json) {
            value.append(encodeControlValue(element));
        }
        return value;
    }
    case nlohmann::json::value_t::string:
        return front::ControlValue(json.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return front::ControlValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return front::ControlValue(json.get<double>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return {};
    case nlohmann::json::value_t::binary:
        break;
    }
    throw KIVError(QStringLiteral("A reply could not be written as JSON."));
}

} // namespace kiv
