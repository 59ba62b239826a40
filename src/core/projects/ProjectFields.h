#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

/// Typed reading of the members of a project file's JSON objects. A member that is absent or
/// null is none; one of another JSON type throws ProjectDecodingError naming the key.
namespace ProjectFields {

/// The keys of `object` that are not among `known`, sorted ascending (exact comparison), each on
/// one line without control characters: a refusal quotes them to whoever reads the file.
QStringList unknownKeys(const nlohmann::json &object, std::initializer_list<std::string_view> known);

std::optional<QString> text(const nlohmann::json &object, std::string_view key);
std::optional<bool> flag(const nlohmann::json &object, std::string_view key);
std::optional<std::int64_t> integer(const nlohmann::json &object, std::string_view key);
std::optional<QStringList> textList(const nlohmann::json &object, std::string_view key);
std::optional<std::map<QString, QString>> textMap(const nlohmann::json &object, std::string_view key);

/// The member's array, or none when it is absent or null.
const nlohmann::json *array(const nlohmann::json &object, std::string_view key);

/// The same for a member that must be present and not null.
QString requiredText(const nlohmann::json &object, std::string_view key);
std::int64_t requiredInteger(const nlohmann::json &object, std::string_view key);

/// Throws ProjectDecodingError unless `value` is a JSON object; `what` names it.
void requireObject(const nlohmann::json &value, std::string_view what);

} // namespace ProjectFields
} // namespace kiv
