#include "core/packages/JsonDecoding.h"

#include "core/foundation/JsonQt.h"

namespace kiv {

JsonDataCorruptedError::JsonDataCorruptedError(const std::string &description)
    : nlohmann::json::exception(599, description.c_str())
{}

namespace JsonDecoding {

void throwDataCorrupted(const std::string &description)
{
    throw JsonDataCorruptedError(description);
}

std::int64_t integer(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw nlohmann::json::out_of_range::create(406, std::string(key) + " is too large", &value);
    }
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", &value);
    }
    return value.get<std::int64_t>();
}

QString string(const nlohmann::json &object, const char *key)
{
    return QString::fromStdString(object.at(key).get<std::string>());
}

QStringList strings(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (!value.is_array()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an array", &value);
    }
    QStringList result;
    result.reserve(static_cast<qsizetype>(value.size()));
    for (const nlohmann::json &element : value) {
        result.append(QString::fromStdString(element.get<std::string>()));
    }
    return result;
}

std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key)
{
    const nlohmann::json &value = object.at(key);
    if (!value.is_object()) {
        throw nlohmann::json::type_error::create(302, std::string(key) + " must be an object", &value);
    }
    std::map<QString, QString> result;
    for (const auto &[name, element] : value.items()) {
        result.emplace(QString::fromStdString(name), QString::fromStdString(element.get<std::string>()));
    }
    return result;
}

QByteArray base64Bytes(const nlohmann::json &object, const char *key)
{
    const std::string &text = object.at(key).get_ref<const std::string &>();
    // Padded standard Base64 only: a length that is no multiple of four, another alphabet or
    // misplaced padding is refused rather than guessed at.
    if (text.size() % 4 != 0) {
        throwDataCorrupted(std::string("The member ") + key + " is not valid Base64.");
    }
    const QByteArray encoded = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throwDataCorrupted(std::string("The member ") + key + " is not valid Base64.");
    }
    return std::move(decoded.decoded);
}

nlohmann::json stringArray(const QStringList &strings)
{
    nlohmann::json array = nlohmann::json::array();
    for (const QString &text : strings) {
        array.push_back(text.toStdString());
    }
    return array;
}

nlohmann::json stringObject(const std::map<QString, QString> &map)
{
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : map) {
        object[key.toStdString()] = value.toStdString();
    }
    return object;
}

} // namespace JsonDecoding
} // namespace kiv
