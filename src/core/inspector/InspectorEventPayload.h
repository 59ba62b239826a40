#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "core/inspector/InspectorDumpValue.h"
#include "core/inspector/InspectorValue.h"

namespace kiv {

/// One event as the PHP bridge sends it.
struct InspectorEventPayload
{
    /// "dump", "query", "job", "view", "http" or "log".
    QString kind;
    /// The base name of the PHP process's working folder, for display.
    std::optional<QString> project;
    /// The PHP process's working folder itself, which the capture scope compares: a base name
    /// such as "public" is shared by many projects. Absent from bridges saved before it was sent.
    std::optional<QString> folder;
    std::optional<QString> file;
    std::optional<std::int64_t> line;
    InspectorValue value;
    std::optional<InspectorDumpValue> snapshot;

    friend bool operator==(const InspectorEventPayload &, const InspectorEventPayload &) = default;
};

/// Absent fields are left out, never written as null.
void to_json(nlohmann::json &json, const InspectorEventPayload &payload);
/// The same, keeping the order of the value's keys (the dump history's files).
void to_json(nlohmann::ordered_json &json, const InspectorEventPayload &payload);
/// `kind` and `value` are required; the others may be missing or null. A key of the wrong type
/// throws.
void from_json(const nlohmann::json &json, InspectorEventPayload &payload);
/// The same, keeping the order of the value's keys (an event as PHP sent it).
void from_json(const nlohmann::ordered_json &json, InspectorEventPayload &payload);

} // namespace kiv
