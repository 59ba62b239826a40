#include "core/inspector/InspectorValue.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"

namespace kiv {

namespace {

constexpr std::uint64_t exactDoubleLimit = 9'007'199'254'740'992ULL; // 2^53

} // namespace

bool operator==(const InspectorValue &first, const InspectorValue &second)
{
    return first.value == second.value;
}

QString InspectorValue::pretty() const
{
    if (const QString *text = std::get_if<QString>(&value)) {
        return *text;
    }
    try {
        const nlohmann::json json = *this;
        return QString::fromUtf8(json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception &) {
        return QStringLiteral("null");
    }
}

void to_json(nlohmann::json &json, const InspectorValue &value)
{
    std::visit(
        [&json](const auto &held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>) {
                json = nullptr;
            } else if constexpr (std::is_same_v<Held, InspectorValue::Array>) {
                json = nlohmann::json::array();
                for (const InspectorValue &element : held) {
                    json.push_back(element);
                }
            } else if constexpr (std::is_same_v<Held, InspectorValue::Object>) {
                json = nlohmann::json::object();
                for (const auto &[key, member] : held) {
                    json[key.toStdString()] = member;
                }
            } else {
                json = held;
            }
        },
        value.value);
}

void from_json(const nlohmann::json &json, InspectorValue &value)
{
    switch (json.type()) {
    case nlohmann::json::value_t::null:
        value.value = std::monostate{};
        return;
    case nlohmann::json::value_t::boolean:
        value.value = json.get<bool>();
        return;
    case nlohmann::json::value_t::number_integer: {
        const std::int64_t number = json.get<std::int64_t>();
        const std::uint64_t magnitude = number < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(number)
                                                   : static_cast<std::uint64_t>(number);
        if (magnitude > exactDoubleLimit) {
            value.value = number;
        } else {
            value.value = static_cast<double>(number);
        }
        return;
    }
    case nlohmann::json::value_t::number_unsigned: {
        const std::uint64_t number = json.get<std::uint64_t>();
        if (number > exactDoubleLimit && number <= std::uint64_t(INT64_MAX)) {
            value.value = static_cast<std::int64_t>(number);
        } else {
            value.value = static_cast<double>(number);
        }
        return;
    }
    case nlohmann::json::value_t::number_float:
        value.value = json.get<double>();
        return;
    case nlohmann::json::value_t::string:
        value.value = json.get<QString>();
        return;
    case nlohmann::json::value_t::array: {
        InspectorValue::Array elements;
        elements.reserve(json.size());
        for (const nlohmann::json &element : json) {
            elements.push_back(element.get<InspectorValue>());
        }
        value.value = std::move(elements);
        return;
    }
    case nlohmann::json::value_t::object: {
        InspectorValue::Object members;
        for (const auto &[key, member] : json.items()) {
            members.emplace(QString::fromStdString(key), member.get<InspectorValue>());
        }
        value.value = std::move(members);
        return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    throw nlohmann::json::type_error::create(302, "not a JSON value", &json);
}

} // namespace kiv
