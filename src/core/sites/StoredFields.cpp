#include "core/sites/StoredFields.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv::StoredFields {

namespace {

[[noreturn]] void throwMissing(const char *key)
{
    throw KIVError(QStringLiteral("The required key \u201c%1\u201d is missing.").arg(QLatin1String(key)));
}

const nlohmann::json &require(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        throwMissing(key);
    }
    return *member;
}

std::int64_t integerValue(const nlohmann::json &value, const char *key)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwWrongType(key);
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) {
        throwWrongType(key);
    }
    return value.get<std::int64_t>();
}

QString stringValue(const nlohmann::json &value, const char *key)
{
    if (!value.is_string()) {
        throwWrongType(key);
    }
    return QString::fromStdString(value.get_ref<const std::string &>());
}

} // namespace

void throwWrongType(const char *key)
{
    throw KIVError(
        QStringLiteral("The key \u201c%1\u201d holds a value of the wrong type.").arg(QLatin1String(key)));
}

const nlohmann::json *find(const nlohmann::json &object, const char *key)
{
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) {
        return nullptr;
    }
    return &*member;
}

QString string(const nlohmann::json &object, const char *key)
{
    return stringValue(require(object, key), key);
}

std::optional<QString> optionalString(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return stringValue(*member, key);
}

std::int64_t integer(const nlohmann::json &object, const char *key)
{
    return integerValue(require(object, key), key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return integerValue(*member, key);
}

bool boolean(const nlohmann::json &object, const char *key, bool fallback)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return fallback;
    }
    if (!member->is_boolean()) {
        throwWrongType(key);
    }
    return member->get<bool>();
}

QStringList strings(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return {};
    }
    if (!member->is_array()) {
        throwWrongType(key);
    }
    QStringList result;
    result.reserve(static_cast<qsizetype>(member->size()));
    for (const nlohmann::json &element : *member) {
        result.append(stringValue(element, key));
    }
    return result;
}

std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return {};
    }
    if (!member->is_object()) {
        throwWrongType(key);
    }
    std::map<QString, QString> result;
    for (const auto &[name, value] : member->items()) {
        result.emplace(QString::fromStdString(name), stringValue(value, key));
    }
    return result;
}

} // namespace kiv::StoredFields
