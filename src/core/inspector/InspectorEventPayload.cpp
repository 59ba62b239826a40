#include "core/inspector/InspectorEventPayload.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"

namespace kiv {

namespace {

const nlohmann::json *presentValue(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

QString requireText(const nlohmann::json &json)
{
    if (!json.is_string()) {
        throw nlohmann::json::type_error::create(302, "a text was expected", &json);
    }
    return json.get<QString>();
}

} // namespace

void to_json(nlohmann::json &json, const InspectorEventPayload &payload)
{
    json = nlohmann::json::object();
    json["kind"] = payload.kind;
    if (payload.project) {
        json["project"] = *payload.project;
    }
    if (payload.folder) {
        json["folder"] = *payload.folder;
    }
    if (payload.file) {
        json["file"] = *payload.file;
    }
    if (payload.line) {
        json["line"] = *payload.line;
    }
    json["value"] = payload.value;
    if (payload.snapshot) {
        json["snapshot"] = *payload.snapshot;
    }
}

void from_json(const nlohmann::json &json, InspectorEventPayload &payload)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "an event must be an object", &json);
    }
    payload = InspectorEventPayload{};
    payload.kind = requireText(json.at("kind"));
    payload.value = json.at("value").get<InspectorValue>();
    if (const nlohmann::json *project = presentValue(json, "project")) {
        payload.project = requireText(*project);
    }
    if (const nlohmann::json *folder = presentValue(json, "folder")) {
        payload.folder = requireText(*folder);
    }
    if (const nlohmann::json *file = presentValue(json, "file")) {
        payload.file = requireText(*file);
    }
    if (const nlohmann::json *line = presentValue(json, "line")) {
        if (!line->is_number_integer() ||
            (line->is_number_unsigned() && line->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
            throw nlohmann::json::type_error::create(302, "the line must be an integer", line);
        }
        payload.line = line->get<std::int64_t>();
    }
    if (const nlohmann::json *snapshot = presentValue(json, "snapshot")) {
        payload.snapshot = snapshot->get<InspectorDumpValue>();
    }
}

} // namespace kiv
