#include "core/inspector/InspectorDumpValue.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

constexpr int valueBudget = 512;
constexpr int deepestLevel = 8;
constexpr qsizetype longestScalar = 24'576;
constexpr qsizetype longestName = 1'024;
constexpr std::size_t mostChildren = 65;

const std::array<const char *, 10> kindWords{"null",  "bool",   "int",      "float",     "string",
                                             "array", "object", "resource", "reference", "truncated"};
const std::array<const char *, 3> visibilityWords{"public", "protected", "private"};

[[noreturn]] void throwLimits()
{
    throw KIVError(QStringLiteral("The captured value exceeds KIV's structured-view limits."));
}

bool isLongerInUtf8(const QString &text, qsizetype limit)
{
    // Four UTF-8 bytes at most per UTF-16 unit pair, three per unit: skip the conversion when the
    // text is short either way.
    if (text.size() * 3 <= limit) {
        return false;
    }
    return text.toUtf8().size() > limit;
}

/// The value under `key`, or none when missing or null.
const nlohmann::json *present(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

QString textOf(const nlohmann::json &json, const char *key)
{
    if (!json.is_string()) {
        throw nlohmann::json::type_error::create(302, std::string("the key \"") + key + "\" must be text",
                                                 &json);
    }
    return QString::fromStdString(json.get<std::string>());
}

std::int64_t integerOf(const nlohmann::json &json, const char *key)
{
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        throw nlohmann::json::type_error::create(302, std::string("the key \"") + key + "\" is too large",
                                                 &json);
    }
    if (!json.is_number_integer()) {
        throw nlohmann::json::type_error::create(
            302, std::string("the key \"") + key + "\" must be an integer", &json);
    }
    return json.get<std::int64_t>();
}

template <std::size_t Size>
std::size_t wordIndex(const std::array<const char *, Size> &words, const nlohmann::json &json,
                      const char *key)
{
    const QString text = textOf(json, key);
    for (std::size_t index = 0; index < Size; ++index) {
        if (text == QLatin1String(words[index])) {
            return index;
        }
    }
    throw nlohmann::json::type_error::create(302, std::string("unknown \"") + key + "\" word", &json);
}

/// At most the first `count` characters, never splitting a surrogate pair.
QString leadingCodePoints(const QString &text, qsizetype count)
{
    qsizetype index = 0;
    for (qsizetype characters = 0; index < text.size() && characters < count; ++characters) {
        index += text.at(index).isHighSurrogate() && index + 1 < text.size() ? 2 : 1;
    }
    return text.first(index);
}

QString plural(std::int64_t count, const char *noun)
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(noun);
}

} // namespace

QString kindText(InspectorDumpValue::Kind kind)
{
    return QLatin1String(kindWords.at(static_cast<std::size_t>(kind)));
}

bool operator==(const InspectorDumpValue &first, const InspectorDumpValue &second)
{
    return first.type == second.type && first.scalar == second.scalar &&
           first.className == second.className && first.reference == second.reference &&
           first.count == second.count && first.truncated == second.truncated &&
           first.children == second.children;
}

void InspectorDumpValue::validate() const
{
    int remaining = valueBudget;
    validate(0, remaining);
}

void InspectorDumpValue::validate(int depth, int &remaining) const
{
    if (--remaining < 0 || depth > deepestLevel) {
        throwLimits();
    }
    if ((scalar && isLongerInUtf8(*scalar, longestScalar)) ||
        (className && isLongerInUtf8(*className, longestName)) ||
        (children && children->size() > mostChildren) || (count && *count < 0) ||
        (reference && *reference < 0)) {
        throwLimits();
    }
    if (!children) {
        return;
    }
    for (const InspectorDumpEntry &entry : *children) {
        if (isLongerInUtf8(entry.key, longestName) ||
            (entry.declaredBy && isLongerInUtf8(*entry.declaredBy, longestName))) {
            throw KIVError(QStringLiteral("The captured property name is too long."));
        }
        entry.value.validate(depth + 1, remaining);
    }
}

QString InspectorDumpValue::summary() const
{
    const auto size = [this] {
        return count ? *count : (children ? static_cast<std::int64_t>(children->size()) : 0);
    };
    switch (type) {
    case Kind::null:
        return QStringLiteral("null");
    case Kind::string: {
        QString shown = leadingCodePoints(scalar.value_or(QString()), 200);
        shown.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        return QLatin1Char('"') + shown + QLatin1Char('"');
    }
    case Kind::array:
        return QStringLiteral("Array · ") + plural(size(), "items");
    case Kind::object:
        return className.value_or(QStringLiteral("Object")) + QStringLiteral(" · ") +
               plural(size(), "properties");
    case Kind::reference:
        return QStringLiteral("Reference #") + QString::number(reference.value_or(0));
    case Kind::truncated:
        return scalar.value_or(QStringLiteral("Capture limit reached"));
    case Kind::boolean:
    case Kind::integer:
    case Kind::floating:
    case Kind::resource:
        break;
    }
    return scalar.value_or(kindText(type));
}

void to_json(nlohmann::json &json, const InspectorDumpValue &value)
{
    json = nlohmann::json::object();
    json["type"] = kindText(value.type);
    if (value.scalar) {
        json["scalar"] = *value.scalar;
    }
    if (value.className) {
        json["className"] = *value.className;
    }
    if (value.reference) {
        json["reference"] = *value.reference;
    }
    if (value.count) {
        json["count"] = *value.count;
    }
    if (value.truncated) {
        json["truncated"] = *value.truncated;
    }
    if (value.children) {
        json["children"] = *value.children;
    }
}

void from_json(const nlohmann::json &json, InspectorDumpValue &value)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "a snapshot must be an object", &json);
    }
    value = InspectorDumpValue{};
    value.type = static_cast<InspectorDumpValue::Kind>(wordIndex(kindWords, json.at("type"), "type"));
    if (const nlohmann::json *scalar = present(json, "scalar")) {
        value.scalar = textOf(*scalar, "scalar");
    }
    if (const nlohmann::json *className = present(json, "className")) {
        value.className = textOf(*className, "className");
    }
    if (const nlohmann::json *reference = present(json, "reference")) {
        value.reference = integerOf(*reference, "reference");
    }
    if (const nlohmann::json *count = present(json, "count")) {
        value.count = integerOf(*count, "count");
    }
    if (const nlohmann::json *truncated = present(json, "truncated")) {
        if (!truncated->is_boolean()) {
            throw nlohmann::json::type_error::create(302, "the key \"truncated\" must be a Boolean",
                                                     truncated);
        }
        value.truncated = truncated->get<bool>();
    }
    if (const nlohmann::json *children = present(json, "children")) {
        if (!children->is_array()) {
            throw nlohmann::json::type_error::create(302, "the key \"children\" must be a list", children);
        }
        std::vector<InspectorDumpEntry> entries;
        entries.reserve(children->size());
        for (const nlohmann::json &child : *children) {
            entries.push_back(child.get<InspectorDumpEntry>());
        }
        value.children = std::move(entries);
    }
}

void to_json(nlohmann::json &json, const InspectorDumpEntry &entry)
{
    json = nlohmann::json::object();
    json["key"] = entry.key;
    if (entry.visibility) {
        json["visibility"] = visibilityWords.at(static_cast<std::size_t>(*entry.visibility));
    }
    if (entry.declaredBy) {
        json["declaredBy"] = *entry.declaredBy;
    }
    json["value"] = entry.value;
}

void from_json(const nlohmann::json &json, InspectorDumpEntry &entry)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "an entry must be an object", &json);
    }
    entry = InspectorDumpEntry{};
    entry.key = textOf(json.at("key"), "key");
    if (const nlohmann::json *visibility = present(json, "visibility")) {
        entry.visibility = static_cast<InspectorDumpEntry::Visibility>(
            wordIndex(visibilityWords, *visibility, "visibility"));
    }
    if (const nlohmann::json *declaredBy = present(json, "declaredBy")) {
        entry.declaredBy = textOf(*declaredBy, "declaredBy");
    }
    entry.value = json.at("value").get<InspectorDumpValue>();
}

} // namespace kiv
