#include "core/inspector/InspectorValue.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"

namespace kiv {

namespace {

template <typename Json> void write(Json &json, const InspectorValue &value)
{
    std::visit(
        [&json](const auto &held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>) {
                json = nullptr;
            } else if constexpr (std::is_same_v<Held, InspectorValue::Array>) {
                json = Json::array();
                for (const InspectorValue &element : held) {
                    json.push_back(element);
                }
            } else if constexpr (std::is_same_v<Held, InspectorValue::Object>) {
                json = Json::object();
                for (const auto &[key, member] : held) {
                    json[key.toStdString()] = member;
                }
            } else if constexpr (std::is_same_v<Held, QString>) {
                json = held.toStdString();
            } else {
                json = held;
            }
        },
        value.value);
}

template <typename Json> void read(const Json &json, InspectorValue &value)
{
    switch (json.type()) {
    case nlohmann::json::value_t::null:
        value.value = std::monostate{};
        return;
    case nlohmann::json::value_t::boolean:
        value.value = json.template get<bool>();
        return;
    case nlohmann::json::value_t::number_integer:
        value.value = json.template get<std::int64_t>();
        return;
    case nlohmann::json::value_t::number_unsigned: {
        // PHP's integers are signed 64-bit; only a foreign sender writes a larger one.
        const std::uint64_t number = json.template get<std::uint64_t>();
        if (number <= std::uint64_t(INT64_MAX)) {
            value.value = static_cast<std::int64_t>(number);
        } else {
            value.value = static_cast<double>(number);
        }
        return;
    }
    case nlohmann::json::value_t::number_float:
        value.value = json.template get<double>();
        return;
    case nlohmann::json::value_t::string:
        value.value = QString::fromStdString(json.template get<std::string>());
        return;
    case nlohmann::json::value_t::array: {
        InspectorValue::Array elements;
        elements.reserve(json.size());
        for (const Json &element : json) {
            elements.push_back(element.template get<InspectorValue>());
        }
        value.value = std::move(elements);
        return;
    }
    case nlohmann::json::value_t::object: {
        InspectorValue::Object members;
        members.reserve(json.size());
        for (const auto &[key, member] : json.items()) {
            members.emplace_back(QString::fromStdString(key), member.template get<InspectorValue>());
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
        const nlohmann::ordered_json json = *this;
        return QString::fromUtf8(json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception &) {
        return QStringLiteral("null");
    }
}

void to_json(nlohmann::json &json, const InspectorValue &value)
{
    write(json, value);
}

void to_json(nlohmann::ordered_json &json, const InspectorValue &value)
{
    write(json, value);
}

void from_json(const nlohmann::json &json, InspectorValue &value)
{
    read(json, value);
}

void from_json(const nlohmann::ordered_json &json, InspectorValue &value)
{
    read(json, value);
}

} // namespace kiv
