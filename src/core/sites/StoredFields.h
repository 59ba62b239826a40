#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

class JsonPullReader;

/// Readers of the members of stored and project records, as a typed decoder reads them: a
/// required member must be present with its JSON type; an optional member that is absent or
/// null takes its default; a member of another type is refused. Integers must be whole JSON
/// numbers within 64 bits. Every refusal is a KIVError naming the member.
namespace StoredFields {

/// The member `key` of `object`, or nullptr when it is absent or null.
const nlohmann::json *find(const nlohmann::json &object, const char *key);

QString string(const nlohmann::json &object, const char *key);
std::optional<QString> optionalString(const nlohmann::json &object, const char *key);
std::int64_t integer(const nlohmann::json &object, const char *key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json &object, const char *key);
bool boolean(const nlohmann::json &object, const char *key, bool fallback);
/// An array of strings; empty when absent.
QStringList strings(const nlohmann::json &object, const char *key);
/// An object whose values are strings; empty when absent.
std::map<QString, QString> stringMap(const nlohmann::json &object, const char *key);

/// The same rules for a value already taken out of its object; `key` names it in refusals.
QString asString(const nlohmann::json &value, const char *key);
std::int64_t asInteger(const nlohmann::json &value, const char *key);
bool asBoolean(const nlohmann::json &value, const char *key);
QStringList asStrings(const nlohmann::json &value, const char *key);
std::map<QString, QString> asStringMap(const nlohmann::json &value, const char *key);

/// The same rules for the next value of a pull reader. The value is read whole before it is
/// refused, so that a fault of the JSON text inside it is reported first, as a parser would.
QString asString(JsonPullReader &reader, const char *key);
std::int64_t asInteger(JsonPullReader &reader, const char *key);
double asNumber(JsonPullReader &reader, const char *key);
bool asBoolean(JsonPullReader &reader, const char *key);
QStringList asStrings(JsonPullReader &reader, const char *key);
std::map<QString, QString> asStringMap(JsonPullReader &reader, const char *key);

/// Throws the refusal for a member of the wrong type.
[[noreturn]] void throwWrongType(const char *key);
/// Throws the refusal for a required member that is absent.
[[noreturn]] void throwMissing(const char *key);

} // namespace StoredFields
} // namespace kiv
