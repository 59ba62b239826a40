#include "core/services/instances/ServiceInstance.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonPullReader.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"

namespace kiv {

namespace {

std::optional<int> derivedSecondPort(ServiceKind kind, int port)
{
    const std::vector<int> all = kiv::ports(kind, port);
    if (all.size() < 2) {
        return std::nullopt;
    }
    return all[1];
}

/// A port as stored: a whole JSON number that fits an int. A cast would turn 6379.9 into 6379
/// and 4294970402 into 3106, and the next save would write those instead of what the file held.
int storedPort(const nlohmann::json &value, const char *key)
{
    const bool fits =
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ||
        (value.is_number_integer() && !value.is_number_unsigned() &&
         value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
         value.get<std::int64_t>() <= std::numeric_limits<int>::max());
    if (!fits) {
        throw KIVError(
            QStringLiteral("The value of “%1” is not a port number.").arg(QString::fromLatin1(key)));
    }
    return static_cast<int>(value.get<std::int64_t>());
}

const char *const knownMembers[] = {
    "autoStart",
    "createdAt",
    "id",
    "kind",
    "managedUsername",
    "name",
    "port",
    "secondaryPort",
    "tlsEnabled",
    "usesPrivateDatabaseCredentials",
    "version",
};

const nlohmann::json &requiredMember(const nlohmann::json &record, const char *key)
{
    const auto found = record.find(key);
    if (found == record.end()) {
        throw KIVError(QStringLiteral("A service record has no “%1”.").arg(QString::fromLatin1(key)));
    }
    return *found;
}

QString textMember(const nlohmann::json &value, const char *key)
{
    if (!value.is_string()) {
        throw KIVError(QStringLiteral("The value of “%1” in a service record is not text.")
                           .arg(QString::fromLatin1(key)));
    }
    return value.get<QString>();
}

/// An optional flag: absent is false, present it must be true or false.
bool flagMember(const nlohmann::json &record, const char *key)
{
    const auto found = record.find(key);
    if (found == record.end()) {
        return false;
    }
    if (!found->is_boolean()) {
        throw KIVError(QStringLiteral("The value of “%1” in a service record is not true or false.")
                           .arg(QString::fromLatin1(key)));
    }
    return found->get<bool>();
}

} // namespace

ServiceInstance ServiceInstance::make(QUuid id, QString name, ServiceKind kind, int port, QString version,
                                      bool autoStart, bool tlsEnabled, QDateTime createdAt,
                                      QString managedUsername, bool usesPrivateDatabaseCredentials)
{
    ServiceInstance instance;
    instance.id = id;
    instance.name = std::move(name);
    instance.kind = kind;
    instance.port = port;
    instance.secondaryPort = derivedSecondPort(kind, port);
    instance.version = std::move(version);
    instance.autoStart = autoStart;
    instance.tlsEnabled = tlsEnabled;
    instance.usesPrivateDatabaseCredentials = usesPrivateDatabaseCredentials;
    instance.createdAt = std::move(createdAt);
    instance.managedUsername = std::move(managedUsername);
    return instance;
}

std::vector<int> ServiceInstance::ports() const
{
    std::vector<int> all{port};
    if (secondaryPort) {
        all.push_back(*secondaryPort);
    }
    return all;
}

void ServiceInstance::setPort(int newPort)
{
    if (newPort == port) {
        return;
    }
    port = newPort;
    secondaryPort = derivedSecondPort(kind, newPort);
}

namespace {

/// Every field this version knows, as a document.
nlohmann::json knownFields(const ServiceInstance &instance)
{
    nlohmann::json json = nlohmann::json::object();
    json["id"] = StoredJson::uuid(instance.id);
    json["name"] = instance.name;
    json["kind"] = rawValue(instance.kind);
    json["port"] = instance.port;
    if (instance.secondaryPort) {
        json["secondaryPort"] = *instance.secondaryPort;
    }
    json["version"] = instance.version;
    json["autoStart"] = instance.autoStart;
    json["tlsEnabled"] = instance.tlsEnabled;
    json["createdAt"] = instance.createdAt.stored();
    json["managedUsername"] = instance.managedUsername;
    json["usesPrivateDatabaseCredentials"] = instance.usesPrivateDatabaseCredentials;
    return json;
}

bool isKnownMember(std::string_view key)
{
    return std::find_if(std::begin(knownMembers), std::end(knownMembers),
                        [&key](const char *name) { return key == name; }) != std::end(knownMembers);
}

} // namespace

void to_json(nlohmann::json &json, const ServiceInstance &instance)
{
    json = knownFields(instance);
    instance.unknownMembers.addTo(json);
}

void writeStored(StoredJsonWriter &writer, const ServiceInstance &instance)
{
    const nlohmann::json known = knownFields(instance);
    writer.beginObject();
    UnknownMembersWriter keys(writer, instance.unknownMembers);
    for (const auto &[key, value] : known.items()) { // sorted, as the document keeps them
        keys.key(std::string_view(key));
        StoredJson::writeValue(writer, value);
    }
    keys.finish();
    writer.endObject();
}

void keepUnknownMembersAsWritten(std::vector<ServiceInstance> &instances, const QByteArray &bytes)
{
    JsonPullReader reader(bytes, QStringLiteral("The service list is not valid JSON."));
    if (reader.peek() != JsonPullReader::Kind::array) {
        return;
    }
    reader.beginArray();
    for (ServiceInstance &instance : instances) {
        if (!reader.nextElement() || reader.peek() != JsonPullReader::Kind::object) {
            return;
        }
        instance.unknownMembers = {};
        reader.beginObject();
        std::string_view key;
        while (reader.nextKey(key)) {
            if (isKnownMember(key)) {
                reader.skip();
            } else {
                const std::string name(key); // reading the value reads over the key's view
                instance.unknownMembers.keepText(name, reader.rawText());
            }
        }
    }
}

void from_json(const nlohmann::json &json, ServiceInstance &instance)
{
    if (!json.is_object()) {
        throw KIVError(QStringLiteral("A service record is not a JSON object."));
    }
    instance.id = StoredJson::uuidFrom(textMember(requiredMember(json, "id"), "id"));
    instance.name = textMember(requiredMember(json, "name"), "name");
    const QString kind = textMember(requiredMember(json, "kind"), "kind");
    const std::optional<ServiceKind> known = serviceKindFromRawValue(kind);
    if (!known) {
        throw KIVError(QStringLiteral("The service kind “%1” is not known.").arg(kind));
    }
    instance.kind = *known;
    instance.port = storedPort(requiredMember(json, "port"), "port");
    instance.secondaryPort.reset();
    if (usesSecondPort(instance.kind)) {
        if (const auto found = json.find("secondaryPort"); found != json.end()) {
            instance.secondaryPort = storedPort(*found, "secondaryPort");
        } else {
            // An older record without the key gets the second port a new instance at that port
            // would get; anything else would show a mail catcher at 8025 with an SMTP port it
            // was never started on.
            instance.secondaryPort = derivedSecondPort(instance.kind, instance.port);
        }
    }
    instance.version = textMember(requiredMember(json, "version"), "version");
    instance.createdAt = StoredDate::fromStored(requiredMember(json, "createdAt"));
    instance.autoStart = flagMember(json, "autoStart");
    instance.tlsEnabled = flagMember(json, "tlsEnabled");
    instance.usesPrivateDatabaseCredentials = flagMember(json, "usesPrivateDatabaseCredentials");
    instance.managedUsername = managedUsernameMarlo;
    if (const auto found = json.find("managedUsername"); found != json.end()) {
        const QString identity = textMember(*found, "managedUsername");
        if (identity != managedUsernameKiv && identity != managedUsernameMarlo) {
            throw KIVError(QStringLiteral("Unknown managed service identity."));
        }
        instance.managedUsername = identity;
    }
    instance.unknownMembers = {};
    for (const auto &member : json.items()) {
        const std::string &key = member.key();
        if (!isKnownMember(key)) {
            instance.unknownMembers.keep(key, member.value());
        }
    }
}

} // namespace kiv
