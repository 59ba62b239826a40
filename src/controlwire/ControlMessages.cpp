#include "controlwire/ControlMessages.h"

#include "controlwire/PrettyJson.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"

namespace kiv::front {

namespace {

[[noreturn]] void failMember(const char *name, const char *what)
{
    throw FrontError(std::string("The data is not valid JSON: the member \"") + name + "\" " + what + ".");
}

std::string readStringMember(JsonReader &reader, const char *name)
{
    if (reader.peek() != JsonReader::Kind::string) {
        failMember(name, "is not a string");
    }
    return reader.readString();
}

} // namespace

std::string ControlRequest::toJson() const
{
    std::string out = "{\"id\":";
    appendJsonString(out, id, false);
    out += ",\"command\":";
    appendJsonString(out, command, false);
    out += ",\"arguments\":{";
    bool first = true;
    for (const auto &[key, value] : arguments) {
        if (!first) {
            out += ',';
        }
        first = false;
        appendJsonString(out, key, false);
        out += ':';
        appendJsonString(out, value, false);
    }
    out += '}';
    if (wantsNotes) {
        out += ",\"progress\":true";
    }
    out += '}';
    return out;
}

ControlRequest ControlRequest::fromJson(std::string_view text)
{
    JsonReader reader(text);
    ControlRequest request;
    bool hasId = false;
    bool hasCommand = false;
    bool hasArguments = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "id") {
            request.id = readStringMember(reader, "id");
            hasId = true;
        } else if (*key == "command") {
            request.command = readStringMember(reader, "command");
            hasCommand = true;
        } else if (*key == "arguments") {
            if (reader.peek() != JsonReader::Kind::object) {
                failMember("arguments", "is not an object");
            }
            request.arguments.clear();
            reader.beginObject();
            while (const std::string *name = reader.nextKey()) {
                const std::string argument = *name;
                if (reader.peek() != JsonReader::Kind::string) {
                    failMember("arguments", "holds a value that is not a string");
                }
                request.arguments[argument] = reader.readString();
            }
            hasArguments = true;
        } else if (*key == "progress") {
            if (reader.peek() != JsonReader::Kind::boolean) {
                failMember("progress", "is not a boolean");
            }
            request.wantsNotes = reader.readBoolean();
        } else {
            reader.skipValue();
        }
    }
    reader.finish();
    if (!hasId) {
        failMember("id", "is missing");
    }
    if (!hasCommand) {
        failMember("command", "is missing");
    }
    if (!hasArguments) {
        failMember("arguments", "is missing");
    }
    return request;
}

ControlValue ControlResponse::toValue() const
{
    ControlValue value = ControlValue::object();
    value.set("id", id);
    value.set("ok", ok);
    value.set("message", message);
    if (data) {
        value.set("data", *data);
    }
    return value;
}

std::string ControlResponse::prettyJson() const
{
    std::string out = "{";
    const auto member = [&](const char *key) {
        if (out.size() > 1) {
            out += ',';
        }
        out += "\n  \"";
        out += key;
        out += "\": ";
    };
    if (printedData) {
        out.reserve(printedData->size() + 2 * (id.size() + message.size()) + 64);
        member("data");
        out += *printedData;
    } else if (data) {
        member("data");
        const std::string compact = data->compactJson();
        JsonReader reader(compact);
        appendPrettyJson(out, reader, 1);
    }
    member("id");
    appendJsonString(out, id, true);
    member("message");
    appendJsonString(out, message, true);
    member("ok");
    out += ok ? "true" : "false";
    out += "\n}";
    return out;
}

std::string ControlResponse::toJson() const
{
    return toValue().compactJson();
}

ControlResponse ControlResponse::fromJson(std::string_view text, Data keptData)
{
    JsonReader reader(text);
    ControlResponse response;
    bool hasId = false;
    bool hasOk = false;
    bool hasMessage = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "id") {
            response.id = readStringMember(reader, "id");
            hasId = true;
        } else if (*key == "ok") {
            if (reader.peek() != JsonReader::Kind::boolean) {
                failMember("ok", "is not a boolean");
            }
            response.ok = reader.readBoolean();
            hasOk = true;
        } else if (*key == "message") {
            response.message = readStringMember(reader, "message");
            hasMessage = true;
        } else if (*key == "data" && keptData == Data::checkedOnly) {
            reader.skipValue();
            response.data.reset();
        } else if (*key == "data" && keptData == Data::printed) {
            response.printedData.reset();
            if (reader.peek() == JsonReader::Kind::null) {
                reader.readNull();
                continue;
            }
            std::string printed;
            // Indentation and "\/" make the text about a third longer than the compact reply.
            printed.reserve(text.size() + text.size() / 2);
            appendPrettyJson(printed, reader, 1);
            response.printedData = std::move(printed);
        } else if (*key == "data") {
            ControlValue data = ControlValue::read(reader);
            response.data = data.isNull() ? std::nullopt : std::optional<ControlValue>(std::move(data));
        } else {
            reader.skipValue();
        }
    }
    reader.finish();
    if (!hasId) {
        failMember("id", "is missing");
    }
    if (!hasOk) {
        failMember("ok", "is missing");
    }
    if (!hasMessage) {
        failMember("message", "is missing");
    }
    return response;
}

namespace {

constexpr std::string_view notePrefix = "{\"progress\":";

} // namespace

std::string ControlNote::toJson() const
{
    std::string out(notePrefix);
    appendJsonString(out, message, false);
    out += ",\"id\":";
    appendJsonString(out, id, false);
    out += '}';
    return out;
}

bool ControlNote::isNote(std::string_view line)
{
    return line.starts_with(notePrefix);
}

ControlNote ControlNote::fromJson(std::string_view text)
{
    JsonReader reader(text);
    ControlNote note;
    bool hasId = false;
    bool hasMessage = false;
    reader.beginObject();
    while (const std::string *key = reader.nextKey()) {
        if (*key == "id") {
            note.id = readStringMember(reader, "id");
            hasId = true;
        } else if (*key == "progress") {
            note.message = readStringMember(reader, "progress");
            hasMessage = true;
        } else {
            reader.skipValue();
        }
    }
    reader.finish();
    if (!hasId) {
        failMember("id", "is missing");
    }
    if (!hasMessage) {
        failMember("progress", "is missing");
    }
    return note;
}

} // namespace kiv::front
