#include "core/creators/ReverbInstance.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"

namespace kiv {

namespace {

void writeRecord(StoredJsonWriter &writer, const ReverbInstance &instance)
{
    writer.beginObject();
    writer.key("id");
    writer.string(StoredJson::uuid(instance.id));
    writer.key("name");
    writer.string(instance.name);
    writer.key("port");
    writer.integer(instance.port);
    writer.key("allowedOrigins");
    writer.beginArray();
    for (const QString &origin : instance.allowedOrigins) {
        writer.string(origin);
    }
    writer.endArray();
    // The runtime's keys in the order the sibling product writes them, not sorted.
    writer.key("php");
    writer.beginObject();
    writer.key("family");
    writer.string(rawValue(instance.php.family));
    writer.key("version");
    writer.string(instance.php.version);
    writer.key("executablePath");
    writer.string(instance.php.executablePath);
    writer.key("source");
    writer.string(instance.php.source);
    writer.key("isDefault");
    writer.boolean(instance.php.isDefault);
    writer.endObject();
    writer.key("appID");
    writer.string(instance.appID);
    writer.key("appKey");
    writer.string(instance.appKey);
    writer.key("appSecret");
    writer.string(instance.appSecret);
    writer.key("version");
    writer.string(instance.version);
    writer.key("autoStart");
    writer.boolean(instance.autoStart);
    writer.endObject();
}

ReverbInstance decodeRecord(const nlohmann::json &json)
{
    ReverbInstance instance;
    instance.id = StoredJson::uuidFrom(json.at("id").get<QString>());
    instance.name = json.at("name").get<QString>();
    const nlohmann::json &port = json.at("port");
    if (!port.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, "port must be an integer", &port);
    }
    instance.port = port.get<std::int64_t>();
    for (const nlohmann::json &origin :
         json.at("allowedOrigins").get_ref<const nlohmann::json::array_t &>()) {
        instance.allowedOrigins << origin.get<QString>();
    }
    instance.php = json.at("php").get<RuntimeInstallation>();
    instance.appID = json.at("appID").get<QString>();
    instance.appKey = json.at("appKey").get<QString>();
    instance.appSecret = json.at("appSecret").get<QString>();
    instance.version = json.at("version").get<QString>();
    const auto autoStart = json.find("autoStart");
    // An older record without the flag was never meant to start on its own.
    instance.autoStart = autoStart != json.end() && !autoStart->is_null() && autoStart->get<bool>();
    return instance;
}

} // namespace

QString ReverbInstance::environmentSnippet() const
{
    const QStringList lines{
        QStringLiteral("BROADCAST_CONNECTION=reverb"),
        QStringLiteral("REVERB_APP_ID=") + appID,
        QStringLiteral("REVERB_APP_KEY=") + appKey,
        QStringLiteral("REVERB_APP_SECRET=") + appSecret,
        QStringLiteral("REVERB_HOST=127.0.0.1"),
        QStringLiteral("REVERB_PORT=") + QString::number(port),
        QStringLiteral("REVERB_SCHEME=http"),
        QStringLiteral("VITE_REVERB_APP_KEY=\"${REVERB_APP_KEY}\""),
        QStringLiteral("VITE_REVERB_HOST=\"${REVERB_HOST}\""),
        QStringLiteral("VITE_REVERB_PORT=\"${REVERB_PORT}\""),
        QStringLiteral("VITE_REVERB_SCHEME=\"${REVERB_SCHEME}\""),
    };
    return lines.join(u'\n');
}

QByteArray ReverbInstance::encode() const
{
    return StoredJsonWriter::text(StoredJsonWriter::Layout::compact,
                                  [this](StoredJsonWriter &writer) { writeRecord(writer, *this); });
}

QByteArray ReverbInstance::encodeList(const std::vector<ReverbInstance> &instances)
{
    return StoredJsonWriter::text(StoredJsonWriter::Layout::compact, [&instances](StoredJsonWriter &writer) {
        writer.beginArray();
        for (const ReverbInstance &instance : instances) {
            writeRecord(writer, instance);
        }
        writer.endArray();
    });
}

std::vector<ReverbInstance> ReverbInstance::decodeList(const QByteArray &bytes)
{
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end());
    std::vector<ReverbInstance> instances;
    for (const nlohmann::json &element : document.get_ref<const nlohmann::json::array_t &>()) {
        instances.push_back(decodeRecord(element));
    }
    return instances;
}

} // namespace kiv
