#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace kiv {

struct InspectorDumpEntry;

/// One node of the bounded snapshot the PHP bridge makes of a value: what it is, its text, and
/// the children that were kept. A plain value; its checks hold no state.
struct InspectorDumpValue
{
    enum class Kind
    {
        null,
        boolean,
        integer,
        floating,
        string,
        array,
        object,
        resource,
        reference,
        truncated,
    };

    Kind type = Kind::null;
    std::optional<QString> scalar;
    std::optional<QString> className;
    std::optional<std::int64_t> reference;
    std::optional<std::int64_t> count;
    std::optional<bool> truncated;
    std::optional<std::vector<InspectorDumpEntry>> children;

    /// Throws KIVError when the snapshot is beyond the structured-view limits or an entry name
    /// is too long.
    void validate() const;
    /// The same check from `depth`, sharing the value budget `remaining` over the whole walk.
    void validate(int depth, int &remaining) const;
    /// One line describing the value.
    QString summary() const;

    friend bool operator==(const InspectorDumpValue &, const InspectorDumpValue &);
};

/// One child of an array or object.
struct InspectorDumpEntry
{
    enum class Visibility
    {
        isPublic,
        isProtected,
        isPrivate,
    };

    QString key;
    std::optional<Visibility> visibility;
    std::optional<QString> declaredBy;
    InspectorDumpValue value;

    friend bool operator==(const InspectorDumpEntry &, const InspectorDumpEntry &) = default;
};

/// The JSON word of a kind ("null", "bool", "int" ...), also its display name.
QString kindText(InspectorDumpValue::Kind kind);

void to_json(nlohmann::json &json, const InspectorDumpValue &value);
/// Missing and null keys are absent; an unknown kind or a key of the wrong type throws.
void from_json(const nlohmann::json &json, InspectorDumpValue &value);
void to_json(nlohmann::json &json, const InspectorDumpEntry &entry);
void from_json(const nlohmann::json &json, InspectorDumpEntry &entry);

} // namespace kiv
