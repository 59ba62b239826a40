#include "core/sites/SiteRegistryDocument.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonPullReader.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/sites/StoredFields.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv {

namespace {

using Json = nlohmann::json;

void writePaths(StoredJsonWriter &writer, UnknownMembersWriter &keys, const char *key,
                const std::set<QString> &paths)
{
    keys.key(key);
    writer.beginArray();
    for (const QString &path : paths) {
        writer.string(path);
    }
    writer.endArray();
}

/// What the registry holds besides its sites: the few small top-level members, as a document.
struct RegistryMembers
{
    std::vector<Site> sites;
    Json others = Json::object();
    /// The members this version does not know, as the file holds them.
    std::map<std::string, std::string> unknown;
    bool hasSites = false;
};

bool isKnownFileMember(std::string_view key)
{
    return key == "automaticStartupDisabledFolders" || key == "defaultProjectFolderConfigured" ||
           key == "excludedPaths" || key == "parkedDirectories" || key == "sites";
}

const QString invalidRegistryMessage = QStringLiteral("sites.json is not valid JSON.");

void readSite(JsonPullReader &reader, std::vector<Site> &sites)
{
    const JsonPullReader::Kind kind = reader.peek();
    if (kind != JsonPullReader::Kind::object) {
        if (kind != JsonPullReader::Kind::array) {
            reader.skip(); // a broken scalar is broken JSON first
        }
        throw KIVError(QStringLiteral("A site record is not a JSON object."));
    }
    SiteRecordReader record;
    reader.beginObject();
    std::string_view key;
    while (reader.nextKey(key)) {
        record.member(key, reader);
    }
    sites.push_back(record.finish());
}

void readSites(JsonPullReader &reader, RegistryMembers &members)
{
    // Of a key written twice the last one counts, as for every other key of the registry.
    members.sites.clear();
    members.hasSites = false;
    switch (reader.peek()) {
    case JsonPullReader::Kind::array:
        members.hasSites = true;
        reader.beginArray();
        while (reader.nextElement()) {
            readSite(reader, members.sites);
        }
        return;
    case JsonPullReader::Kind::null:
        reader.null();
        return;
    case JsonPullReader::Kind::object:
        break;
    default:
        reader.skip();
        break;
    }
    StoredFields::throwWrongType("sites");
}

/// Reads the registry in one pass: every site record is decoded as it is read, and a fault is
/// reported where it is met, so a damaged file gives the same message however it continues.
RegistryMembers readRegistry(JsonPullReader &reader)
{
    RegistryMembers members;
    const JsonPullReader::Kind kind = reader.peek();
    if (kind == JsonPullReader::Kind::array) {
        reader.skip(); // refused below for its missing sites, once the text has proved valid
        return members;
    }
    if (kind != JsonPullReader::Kind::object) {
        reader.skip();
        throw KIVError(QStringLiteral("The site registry is not a JSON object."));
    }
    reader.beginObject();
    std::string_view key;
    while (reader.nextKey(key)) {
        if (key == "sites") {
            readSites(reader, members);
        } else if (std::string name(key); isKnownFileMember(name)) {
            members.others[name] = reader.value();
        } else {
            // Written back as the file holds it; the version is also read.
            std::string text = reader.rawText();
            if (name == "formatVersion") {
                members.others[name] = nlohmann::json::parse(text);
            }
            members.unknown.insert_or_assign(std::move(name), std::move(text));
        }
    }
    return members;
}

} // namespace

void SiteRegistryDocument::write(const QString &path) const
{
    const StoredJson::SizeLimit limit{
        .largest = static_cast<std::int64_t>(front::SharedFileLimits::siteRegistry),
        .tooLarge =
            QStringLiteral("The site list is too large to save: sites.json may hold at most %1 bytes, "
                           "the most KIV's terminal commands read. Remove sites you no longer need.")
                .arg(front::SharedFileLimits::siteRegistry),
    };
    StoredJson::write(
        path,
        [this](StoredJsonWriter &writer) {
            writer.beginObject();
            UnknownMembersWriter keys(writer, unknownMembers);
            writePaths(writer, keys, "automaticStartupDisabledFolders", automaticStartupDisabledFolders);
            keys.key("defaultProjectFolderConfigured");
            writer.boolean(defaultProjectFolderConfigured);
            writePaths(writer, keys, "excludedPaths", excludedPaths);
            keys.key("parkedDirectories");
            writer.beginArray();
            for (const QString &folder : parkedDirectories) {
                writer.string(StoredJson::folderURL(folder));
            }
            writer.endArray();
            keys.key("sites");
            writer.beginArray();
            for (const Site &site : sites) {
                writeStored(writer, site);
            }
            writer.endArray();
            keys.finish();
            writer.endObject();
        },
        limit);
}

SiteRegistryDocument SiteRegistryDocument::decode(const QByteArray &bytes)
{
    JsonPullReader reader(bytes, invalidRegistryMessage);
    RegistryMembers read = readRegistry(reader);
    reader.finish();
    if (!read.hasSites) {
        StoredFields::throwMissing("sites");
    }
    SiteRegistryDocument decoded;
    decoded.sites = std::move(read.sites);
    const Json &members = read.others;
    const Json *parked = StoredFields::find(members, "parkedDirectories");
    if (parked == nullptr) {
        StoredFields::throwMissing("parkedDirectories");
    }
    for (const QString &folder : StoredFields::strings(members, "parkedDirectories")) {
        decoded.parkedDirectories.append(StoredJson::pathFromFileURL(folder));
    }
    const QStringList excluded = StoredFields::strings(members, "excludedPaths");
    decoded.excludedPaths = std::set<QString>(excluded.begin(), excluded.end());
    const QStringList disabled = StoredFields::strings(members, "automaticStartupDisabledFolders");
    decoded.automaticStartupDisabledFolders = std::set<QString>(disabled.begin(), disabled.end());
    decoded.defaultProjectFolderConfigured =
        StoredFields::boolean(members, "defaultProjectFolderConfigured", false);
    if (const Json *version = StoredFields::find(members, "formatVersion")) {
        if (!version->is_number()) {
            StoredFields::throwWrongType("formatVersion");
        }
        decoded.isFromNewerVersion = version->get<double>() > formatVersion;
    }
    for (auto &[key, text] : read.unknown) {
        decoded.unknownMembers.keepText(key, std::move(text));
    }
    return decoded;
}

} // namespace kiv
