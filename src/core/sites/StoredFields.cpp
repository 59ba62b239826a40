#include "core/sites/StoredFields.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonPullReader.h"
#include "core/foundation/KIVError.h"

namespace kiv::StoredFields {

namespace {

const nlohmann::json &require(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        throwMissing(key);
    }
    return *member;
}

/// Passes over a value of the wrong kind, then refuses it.
[[noreturn]] void refuse(JsonPullReader &reader, const char *key)
{
    reader.skip();
    throwWrongType(key);
}

/// Whole JSON numbers that fit 64 bits, as `asInteger` takes them from a document.
std::optional<std::int64_t> wholeNumber(const JsonPullReader::Number &number)
{
    switch (number.type) {
    case JsonPullReader::Number::Type::integer:
        return number.integer;
    case JsonPullReader::Number::Type::unsignedInteger:
        if (number.unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number.unsignedInteger);
        }
        break;
    case JsonPullReader::Number::Type::floating:
        break;
    }
    return std::nullopt;
}

} // namespace

std::int64_t asInteger(const nlohmann::json &value, const char *key)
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

QString asString(const nlohmann::json &value, const char *key)
{
    if (!value.is_string()) {
        throwWrongType(key);
    }
    return QString::fromStdString(value.get_ref<const std::string &>());
}

bool asBoolean(const nlohmann::json &value, const char *key)
{
    if (!value.is_boolean()) {
        throwWrongType(key);
    }
    return value.get<bool>();
}

QStringList asStrings(const nlohmann::json &value, const char *key)
{
    if (!value.is_array()) {
        throwWrongType(key);
    }
    QStringList result;
    result.reserve(static_cast<qsizetype>(value.size()));
    for (const nlohmann::json &element : value) {
        result.append(asString(element, key));
    }
    return result;
}

std::map<QString, QString> asStringMap(const nlohmann::json &value, const char *key)
{
    if (!value.is_object()) {
        throwWrongType(key);
    }
    std::map<QString, QString> result;
    for (const auto &[name, text] : value.items()) {
        result.emplace(QString::fromStdString(name), asString(text, key));
    }
    return result;
}

QString asString(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::string) {
        refuse(reader, key);
    }
    return reader.string();
}

std::int64_t asInteger(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::number) {
        refuse(reader, key);
    }
    const std::optional<std::int64_t> number = wholeNumber(reader.number());
    if (!number) {
        throwWrongType(key);
    }
    return *number;
}

double asNumber(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::number) {
        refuse(reader, key);
    }
    return reader.number().toDouble();
}

bool asBoolean(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::boolean) {
        refuse(reader, key);
    }
    return reader.boolean();
}

QStringList asStrings(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::array) {
        refuse(reader, key);
    }
    QStringList result;
    bool isWrong = false;
    reader.beginArray();
    while (reader.nextElement()) {
        if (reader.peek() == JsonPullReader::Kind::string) {
            result.append(reader.string());
        } else {
            reader.skip();
            isWrong = true;
        }
    }
    if (isWrong) {
        throwWrongType(key);
    }
    return result;
}

std::map<QString, QString> asStringMap(JsonPullReader &reader, const char *key)
{
    if (reader.peek() != JsonPullReader::Kind::object) {
        refuse(reader, key);
    }
    // A later member replaces an earlier one of the same name before any is checked, as in a
    // document; none marks a value of the wrong kind.
    std::map<QString, std::optional<QString>> members;
    reader.beginObject();
    std::string_view name;
    while (reader.nextKey(name)) {
        std::optional<QString> &slot =
            members[QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))];
        if (reader.peek() == JsonPullReader::Kind::string) {
            slot = reader.string();
        } else {
            reader.skip();
            slot.reset();
        }
    }
    std::map<QString, QString> result;
    for (auto &[member, value] : members) {
        if (!value) {
            throwWrongType(key);
        }
        result.emplace_hint(result.end(), member, std::move(*value));
    }
    return result;
}

void throwMissing(const char *key)
{
    throw KIVError(QStringLiteral("The required key \u201c%1\u201d is missing.").arg(QLatin1String(key)));
}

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
    return asString(require(object, key), key);
}

std::optional<QString> optionalString(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return asString(*member, key);
}

std::int64_t integer(const nlohmann::json &object, const char *key)
{
    return asInteger(require(object, key), key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return asInteger(*member, key);
}

bool boolean(const nlohmann::json &object, const char *key, bool fallback)
{
    const nlohmann::json *member = find(object, key);
    return member == nullptr ? fallback : asBoolean(*member, key);
}

QStringList strings(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    return member == nullptr ? QStringList() : asStrings(*member, key);
}

std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key)
{
    const nlohmann::json *member = find(object, key);
    return member == nullptr ? std::map<QString, QString>() : asStringMap(*member, key);
}

} // namespace kiv::StoredFields
