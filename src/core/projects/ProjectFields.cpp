#include "core/projects/ProjectFields.h"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/foundation/PerceivedText.h"
#include "core/projects/ProjectDecodingError.h"

namespace kiv::ProjectFields {

namespace {

[[noreturn]] void wrongType(std::string_view key, const char *expected)
{
    throw ProjectDecodingError("The value of \"" + std::string(key) + "\" is not " + expected + ".");
}

/// The member's value, or none when it is absent or null.
const nlohmann::json *member(const nlohmann::json &object, std::string_view key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

QString fromUtf8(const nlohmann::json &value)
{
    return QString::fromStdString(value.get_ref<const std::string &>());
}

} // namespace

QStringList unknownKeys(const nlohmann::json &object, std::initializer_list<std::string_view> known)
{
    QStringList unknown;
    for (const auto &[key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) {
            unknown.append(PerceivedText::singleLine(QString::fromStdString(key)));
        }
    }
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

std::optional<QString> text(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, "a string");
    }
    return fromUtf8(*value);
}

std::optional<bool> flag(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(key, "true or false");
    }
    return value->get<bool>();
}

std::optional<std::int64_t> integer(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        if (value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            wrongType(key, "an integer in range");
        }
        return std::int64_t(value->get<std::uint64_t>());
    }
    if (!value->is_number_integer()) {
        wrongType(key, "an integer");
    }
    return value->get<std::int64_t>();
}

std::optional<QStringList> textList(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_array()) {
        wrongType(key, "an array of strings");
    }
    QStringList list;
    for (const nlohmann::json &element : *value) {
        if (!element.is_string()) {
            wrongType(key, "an array of strings");
        }
        list.append(fromUtf8(element));
    }
    return list;
}

std::optional<std::map<QString, QString>> textMap(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_object()) {
        wrongType(key, "an object of strings");
    }
    std::map<QString, QString> map;
    for (const auto &[name, element] : value->items()) {
        if (!element.is_string()) {
            wrongType(key, "an object of strings");
        }
        map[QString::fromStdString(name)] = fromUtf8(element);
    }
    return map;
}

const nlohmann::json *array(const nlohmann::json &object, std::string_view key)
{
    const nlohmann::json *value = member(object, key);
    if (value != nullptr && !value->is_array()) {
        wrongType(key, "an array");
    }
    return value;
}

QString requiredText(const nlohmann::json &object, std::string_view key)
{
    std::optional<QString> value = text(object, key);
    if (!value) {
        throw ProjectDecodingError("The required key \"" + std::string(key) + "\" is missing.");
    }
    return *value;
}

std::int64_t requiredInteger(const nlohmann::json &object, std::string_view key)
{
    const std::optional<std::int64_t> value = integer(object, key);
    if (!value) {
        throw ProjectDecodingError("The required key \"" + std::string(key) + "\" is missing.");
    }
    return *value;
}

void requireObject(const nlohmann::json &value, std::string_view what)
{
    if (!value.is_object()) {
        throw ProjectDecodingError("The value of \"" + std::string(what) + "\" is not an object.");
    }
}

} // namespace kiv::ProjectFields
