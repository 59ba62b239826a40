#include "core/inspector/InspectorEventPayload.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"

namespace kiv {

namespace {

template <typename Json> const Json *presentValue(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

template <typename Json> QString requireText(const Json &json)
{
    if (!json.is_string()) {
        throw nlohmann::json::type_error::create(302, "a text was expected", &json);
    }
    return QString::fromStdString(json.template get<std::string>());
}

template <typename Json> void readPayload(const Json &json, InspectorEventPayload &payload)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "an event must be an object", &json);
    }
    payload = InspectorEventPayload{};
    payload.kind = requireText(json.at("kind"));
    payload.value = json.at("value").template get<InspectorValue>();
    if (const Json *project = presentValue(json, "project")) {
        payload.project = requireText(*project);
    }
    if (const Json *folder = presentValue(json, "folder")) {
        payload.folder = requireText(*folder);
    }
    if (const Json *file = presentValue(json, "file")) {
        payload.file = requireText(*file);
    }
    if (const Json *line = presentValue(json, "line")) {
        if (!line->is_number_integer() ||
            (line->is_number_unsigned() && line->template get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
            throw nlohmann::json::type_error::create(302, "the line must be an integer", line);
        }
        payload.line = line->template get<std::int64_t>();
    }
    if (const Json *snapshot = presentValue(json, "snapshot")) {
        payload.snapshot = nlohmann::json(*snapshot).get<InspectorDumpValue>();
    }
}

template <typename Json> void writePayload(Json &json, const InspectorEventPayload &payload)
{
    json = Json::object();
    json["kind"] = payload.kind.toStdString();
    if (payload.project) {
        json["project"] = payload.project->toStdString();
    }
    if (payload.folder) {
        json["folder"] = payload.folder->toStdString();
    }
    if (payload.file) {
        json["file"] = payload.file->toStdString();
    }
    if (payload.line) {
        json["line"] = *payload.line;
    }
    json["value"] = payload.value;
    if (payload.snapshot) {
        json["snapshot"] = Json(nlohmann::json(*payload.snapshot));
    }
}

} // namespace

void to_json(nlohmann::json &json, const InspectorEventPayload &payload)
{
    writePayload(json, payload);
}

void to_json(nlohmann::ordered_json &json, const InspectorEventPayload &payload)
{
    writePayload(json, payload);
}

void from_json(const nlohmann::json &json, InspectorEventPayload &payload)
{
    readPayload(json, payload);
}

void from_json(const nlohmann::ordered_json &json, InspectorEventPayload &payload)
{
    readPayload(json, payload);
}

} // namespace kiv
