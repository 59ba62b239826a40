#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv {

/// A JSON document that is well formed but not the record it should be. It is one of the JSON
/// reader's own errors (catch `nlohmann::json::exception` for all of them) and its description
/// is exactly the sentence it was made with.
class JsonDataCorruptedError final : public nlohmann::json::exception
{
public:
    explicit JsonDataCorruptedError(const std::string &description);
};

/// Strict readers of the members of downloaded and stored records. Each refuses what a typed
/// decoder refuses: a missing member (out_of_range), null or a value of another type
/// (type_error), a fraction where an integer belongs, Base64 that is not canonical.
namespace JsonDecoding {

[[noreturn]] void throwDataCorrupted(const std::string &description);

std::int64_t integer(const nlohmann::json &object, const char *key);
QString string(const nlohmann::json &object, const char *key);
QStringList strings(const nlohmann::json &object, const char *key);
std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key);
/// A member holding standard Base64 (RFC 4648 alphabet, padded).
QByteArray base64Bytes(const nlohmann::json &object, const char *key);
/// Decodes standard, padded Base64 text of the member `key`; anything else is a data error.
/// Runs at memory speed: envelopes of tens of megabytes are decoded on every verification.
QByteArray decodeBase64(QByteArrayView text, const char *key);
QByteArray decodeBase64(QStringView text, const char *key);

nlohmann::json stringArray(const QStringList &strings);
nlohmann::json stringObject(const std::map<QString, QString> &map);

} // namespace JsonDecoding
} // namespace kiv
