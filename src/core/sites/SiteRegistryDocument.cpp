#include "core/sites/SiteRegistryDocument.h"

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/sites/StoredFields.h"

namespace kiv {

namespace {

using Json = nlohmann::json;

void writePaths(StoredJsonWriter &writer, const char *key, const std::set<QString> &paths)
{
    writer.key(key);
    writer.beginArray();
    for (const QString &path : paths) {
        writer.string(path);
    }
    writer.endArray();
}

/// Builds one JSON value (a scalar, or an array or object with everything inside it) from
/// parser events.
class ValueBuilder
{
public:
    /// Takes a finished scalar; true when it completes the value.
    bool scalar(Json value)
    {
        if (m_open.empty()) {
            m_value = std::move(value);
            return true;
        }
        place(std::move(value));
        return false;
    }
    void open(Json container)
    {
        if (m_open.empty()) {
            m_value = std::move(container);
            m_open.push_back(&m_value);
        } else {
            m_open.push_back(place(std::move(container)));
        }
    }
    void key(std::string key) { m_key = std::move(key); }
    /// True when closing completes the value.
    bool close()
    {
        m_open.pop_back();
        return m_open.empty();
    }
    bool isBuilding() const { return !m_open.empty(); }
    Json take() { return std::move(m_value); }

private:
    Json *place(Json value)
    {
        Json &container = *m_open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json &slot = container[m_key];
        slot = std::move(value);
        return &slot;
    }

    Json m_value;
    std::vector<Json *> m_open;
    std::string m_key;
};

/// Reads the registry from parser events: every site record is decoded as soon as its object
/// ends, and the few other members are kept as small values.
class RegistryReader final : public nlohmann::json_sax<Json>
{
public:
    std::vector<Site> sites;
    Json members = Json::object();
    bool hasSites = false;

    bool null() override { return scalar(Json()); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t &) override { return scalar(Json(value)); }
    bool string(string_t &value) override { return scalar(Json(std::move(value))); }
    bool binary(binary_t &) override { return scalar(Json()); }

    bool start_object(std::size_t) override
    {
        if (m_builder.isBuilding()) {
            m_builder.open(Json::object());
            return true;
        }
        switch (m_place) {
        case Place::start:
            m_place = Place::top;
            return true;
        case Place::top:
            if (m_key == "sites") {
                StoredFields::throwWrongType("sites");
            }
            m_builder.open(Json::object());
            return true;
        case Place::sites:
            m_place = Place::site;
            m_site = SiteRecordReader();
            return true;
        default:
            m_builder.open(Json::object());
            return true;
        }
    }

    bool key(string_t &key) override
    {
        if (m_builder.isBuilding()) {
            m_builder.key(std::move(key));
        } else {
            m_key = std::move(key);
        }
        return true;
    }

    bool end_object() override
    {
        if (m_builder.isBuilding()) {
            return closeValue();
        }
        if (m_place == Place::site) {
            sites.push_back(m_site.finish());
            m_place = Place::sites;
        } else {
            m_place = Place::done;
        }
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (!m_builder.isBuilding() && m_place == Place::top && m_key == "sites") {
            m_place = Place::sites;
            hasSites = true;
            return true;
        }
        if (!m_builder.isBuilding() && m_place == Place::sites) {
            throw KIVError(QStringLiteral("A site record is not a JSON object."));
        }
        m_builder.open(Json::array());
        return true;
    }

    bool end_array() override
    {
        if (!m_builder.isBuilding() && m_place == Place::sites) {
            m_place = Place::top;
            return true;
        }
        return closeValue();
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    enum class Place
    {
        start,
        top,
        sites,
        site,
        done,
    };

    bool scalar(Json value)
    {
        if (m_builder.isBuilding()) {
            m_builder.scalar(std::move(value));
            return true;
        }
        if (m_place == Place::start) {
            throw KIVError(QStringLiteral("The site registry is not a JSON object."));
        }
        if (m_place == Place::sites) {
            throw KIVError(QStringLiteral("A site record is not a JSON object."));
        }
        if (m_place == Place::top && m_key == "sites" && !value.is_null()) {
            StoredFields::throwWrongType("sites");
        }
        m_builder.scalar(std::move(value));
        deliver();
        return true;
    }

    bool closeValue()
    {
        if (m_builder.close()) {
            deliver();
        }
        return true;
    }

    void deliver()
    {
        if (m_place == Place::site) {
            m_site.member(m_key, m_builder.take());
        } else {
            members[m_key] = m_builder.take();
        }
    }

    Place m_place = Place::start;
    std::string m_key;
    SiteRecordReader m_site;
    ValueBuilder m_builder;
};

} // namespace

void SiteRegistryDocument::write(const QString &path) const
{
    StoredJson::write(path, [this](StoredJsonWriter &writer) {
        writer.beginObject();
        writePaths(writer, "automaticStartupDisabledFolders", automaticStartupDisabledFolders);
        writer.key("defaultProjectFolderConfigured");
        writer.boolean(defaultProjectFolderConfigured);
        writePaths(writer, "excludedPaths", excludedPaths);
        writer.key("parkedDirectories");
        writer.beginArray();
        for (const QString &folder : parkedDirectories) {
            writer.string(StoredJson::folderURL(folder));
        }
        writer.endArray();
        writer.key("sites");
        writer.beginArray();
        for (const Site &site : sites) {
            writeStored(writer, site);
        }
        writer.endArray();
        writer.endObject();
    });
}

SiteRegistryDocument SiteRegistryDocument::decode(const QByteArray &bytes)
{
    RegistryReader reader;
    if (!Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &reader)) {
        throw KIVError(QStringLiteral("sites.json is not valid JSON."));
    }
    if (!reader.hasSites) {
        StoredFields::throwMissing("sites");
    }
    SiteRegistryDocument decoded;
    decoded.sites = std::move(reader.sites);
    const Json *parked = StoredFields::find(reader.members, "parkedDirectories");
    if (parked == nullptr) {
        StoredFields::throwMissing("parkedDirectories");
    }
    for (const QString &folder : StoredFields::strings(reader.members, "parkedDirectories")) {
        decoded.parkedDirectories.append(StoredJson::pathFromFileURL(folder));
    }
    const QStringList excluded = StoredFields::strings(reader.members, "excludedPaths");
    decoded.excludedPaths = std::set<QString>(excluded.begin(), excluded.end());
    const QStringList disabled = StoredFields::strings(reader.members, "automaticStartupDisabledFolders");
    decoded.automaticStartupDisabledFolders = std::set<QString>(disabled.begin(), disabled.end());
    decoded.defaultProjectFolderConfigured =
        StoredFields::boolean(reader.members, "defaultProjectFolderConfigured", false);
    return decoded;
}

} // namespace kiv
