#include "core/sites/Site.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QUrl>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonPullReader.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/sites/SiteDiscovery.h"
#include "core/sites/StoredFields.h"

namespace kiv {

namespace {

struct KindNames
{
    SiteKind kind;
    const char *rawValue;
    const char *label;
    const char *symbol;
};

constexpr KindNames kindNames[] = {
    {SiteKind::laravel, "laravel", "Laravel", "square.stack.3d.up"},
    {SiteKind::php, "php", "PHP", "chevron.left.forwardslash.chevron.right"},
    {SiteKind::staticSite, "staticSite", "Static", "doc.richtext"},
    {SiteKind::node, "node", "Node.js", "hexagon"},
    {SiteKind::proxy, "proxy", "Proxy", "arrow.triangle.branch"},
};

const KindNames &namesOf(SiteKind kind)
{
    return kindNames[static_cast<int>(kind)];
}

struct FrameworkNames
{
    SiteFramework framework;
    const char *rawValue;
    const char *label;
};

constexpr FrameworkNames frameworkNames[] = {
    {SiteFramework::laravel, "laravel", "Laravel"},
    {SiteFramework::statamic, "statamic", "Statamic"},
    {SiteFramework::october, "october", "October CMS"},
    {SiteFramework::symfony, "symfony", "Symfony"},
    {SiteFramework::wordpress, "wordpress", "WordPress"},
    {SiteFramework::phpMyAdmin, "phpMyAdmin", "phpMyAdmin"},
    {SiteFramework::bedrock, "bedrock", "Bedrock"},
    {SiteFramework::drupal, "drupal", "Drupal"},
    {SiteFramework::craft, "craft", "Craft CMS"},
    {SiteFramework::slim, "slim", "Slim"},
    {SiteFramework::cakePHP, "cakePHP", "CakePHP"},
    {SiteFramework::codeIgniter, "codeIgniter", "CodeIgniter"},
    {SiteFramework::laminas, "laminas", "Laminas"},
    {SiteFramework::zend, "zend", "Zend"},
    {SiteFramework::contao, "contao", "Contao"},
    {SiteFramework::expressionEngine, "expressionEngine", "ExpressionEngine"},
    {SiteFramework::jigsaw, "jigsaw", "Jigsaw"},
    {SiteFramework::joomla, "joomla", "Joomla"},
    {SiteFramework::kirby, "kirby", "Kirby"},
    {SiteFramework::magento2, "magento2", "Magento 2"},
    {SiteFramework::sculpin, "sculpin", "Sculpin"},
    {SiteFramework::generic, "generic", "PHP"},
    {SiteFramework::custom, "custom", "Custom Driver"},
};

const FrameworkNames &namesOf(SiteFramework framework)
{
    return frameworkNames[static_cast<int>(framework)];
}

QString portText(std::int64_t port)
{
    return QString::number(port);
}

} // namespace

const std::array<SiteKind, 5> &allSiteKinds()
{
    static const std::array<SiteKind, 5> kinds{SiteKind::laravel, SiteKind::php, SiteKind::staticSite,
                                               SiteKind::node, SiteKind::proxy};
    return kinds;
}

QString rawValue(SiteKind kind)
{
    return QLatin1String(namesOf(kind).rawValue);
}

std::optional<SiteKind> siteKindFromRawValue(const QString &rawValue)
{
    for (const KindNames &names : kindNames) {
        if (rawValue == QLatin1String(names.rawValue)) {
            return names.kind;
        }
    }
    return std::nullopt;
}

QString label(SiteKind kind)
{
    return QLatin1String(namesOf(kind).label);
}

QString symbol(SiteKind kind)
{
    return QLatin1String(namesOf(kind).symbol);
}

QString rawValue(SiteCertificateSource source)
{
    return source == SiteCertificateSource::custom ? QStringLiteral("custom") : QStringLiteral("generated");
}

std::optional<SiteCertificateSource> siteCertificateSourceFromRawValue(const QString &rawValue)
{
    if (rawValue == QLatin1String("generated")) {
        return SiteCertificateSource::generated;
    }
    if (rawValue == QLatin1String("custom")) {
        return SiteCertificateSource::custom;
    }
    return std::nullopt;
}

const std::array<SiteFramework, 23> &allSiteFrameworks()
{
    static const std::array<SiteFramework, 23> frameworks = [] {
        std::array<SiteFramework, 23> all{};
        for (std::size_t index = 0; index < all.size(); ++index) {
            all[index] = frameworkNames[index].framework;
        }
        return all;
    }();
    return frameworks;
}

QString rawValue(SiteFramework framework)
{
    return QLatin1String(namesOf(framework).rawValue);
}

std::optional<SiteFramework> siteFrameworkFromRawValue(const QString &rawValue)
{
    for (const FrameworkNames &names : frameworkNames) {
        if (rawValue == QLatin1String(names.rawValue)) {
            return names.framework;
        }
    }
    return std::nullopt;
}

QString label(SiteFramework framework)
{
    return QString::fromUtf8(namesOf(framework).label);
}

QString SiteDriver::label() const
{
    return name.value_or(kiv::label(framework));
}

SiteState::SiteState(Phase phase, QString message)
    : m_phase(phase)
    , m_message(std::move(message))
{}

SiteState SiteState::failed(QString message)
{
    return SiteState(Phase::failed, std::move(message));
}

QString SiteState::label() const
{
    switch (m_phase) {
    case Phase::failed:
        return QStringLiteral("Needs attention");
    case Phase::stopped:
        return QStringLiteral("Stopped");
    case Phase::starting:
        return QStringLiteral("Starting");
    case Phase::running:
        return QStringLiteral("Running");
    }
    Q_UNREACHABLE();
}

std::optional<QString> SiteState::error() const
{
    if (m_phase != Phase::failed) {
        return std::nullopt;
    }
    return m_message;
}

QString Site::directoryURL() const
{
    return StoredJson::folderURL(path);
}

QString Site::localURL() const
{
    const bool viaHTTPSPort = httpsEnabled && httpsPort.has_value();
    const QString text = (httpsEnabled ? QStringLiteral("https://") : QStringLiteral("http://")) + localHost +
                         QLatin1Char(':') + portText(viaHTTPSPort ? *httpsPort : port);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return originURL();
    }
    return text;
}

QString Site::originURL() const
{
    return QStringLiteral("http://127.0.0.1:") + portText(port);
}

QString Site::documentRoot() const
{
    if (customDocumentRoot && !customDocumentRoot->isEmpty()) {
        return canonicalPath(path + QLatin1Char('/') + *customDocumentRoot);
    }
    const QString publicFolder = path + QStringLiteral("/public");
    switch (kind) {
    case SiteKind::laravel:
        return publicFolder;
    case SiteKind::php:
        return entryExists(publicFolder + QStringLiteral("/index.php")) ? publicFolder : path;
    default:
        return path;
    }
}

QString Site::preferredHostname() const
{
    // A name without a dot is never a .test name (usually it is "localhost"): the site's name
    // then decides without the cost of a refusal, which a check over every site would pay.
    if (localHost.contains(QLatin1Char('.'))) {
        try {
            return SiteDiscovery::normalizedHost(localHost, false, true);
        } catch (const KIVError &) {
            // Not a .test name: the name decides.
        }
    }
    QString labelText = SiteDiscovery::hostnameLabel(name);
    if (labelText.isEmpty()) {
        labelText = QStringLiteral("site-") + id.toString(QUuid::WithoutBraces).left(8).toLower();
    }
    return labelText + QStringLiteral(".test");
}

QStringList Site::hostnames() const
{
    QStringList names{preferredHostname()};
    for (const QString &alias : aliases) {
        try {
            const QString normalized = SiteDiscovery::normalizedHost(alias, false, true);
            if (!names.contains(normalized)) {
                names.append(normalized);
            }
        } catch (const KIVError &) {
            // An alias that is no valid .test name answers nothing.
        }
    }
    return names;
}

namespace {

bool isASCII(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar character) { return character.unicode() < 0x80; });
}

/// Whether `written`, put in normal form, could be `host`, a lower-case ASCII name: an ASCII
/// text is so only when it is `host` but for case; anything else has to be worked out.
bool mayNormalizeTo(const QString &written, const QString &host)
{
    return !isASCII(written) || written.compare(host, Qt::CaseInsensitive) == 0;
}

/// Whether the name-made `.test` name of a site named `name` could be `host`. An ASCII name's
/// label starts with its first letter or digit in lower case; a name without either gives
/// "site-" and the identifier's start.
bool nameMayGive(const QString &name, const QString &host)
{
    if (host.count(QLatin1Char('.')) != 1) {
        return false; // a name gives one label before ".test"
    }
    if (!isASCII(name)) {
        return true;
    }
    const auto first =
        std::find_if(name.begin(), name.end(), [](QChar character) { return character.isLetterOrNumber(); });
    if (first == name.end()) {
        return host.startsWith(QLatin1String("site-"));
    }
    return first->toLower() == host.front();
}

} // namespace

bool Site::hasHostname(const QString &host) const
{
    // Every name a site answers to is a lower-case ASCII .test name.
    if (!host.endsWith(QLatin1String(".test")) || !isASCII(host) || host.toLower() != host) {
        return false;
    }
    const bool mayMatch = (localHost.contains(QLatin1Char('.')) && mayNormalizeTo(localHost, host)) ||
                          nameMayGive(name, host) ||
                          std::any_of(aliases.begin(), aliases.end(),
                                      [&host](const QString &alias) { return mayNormalizeTo(alias, host); });
    return mayMatch && hostnames().contains(host);
}

std::optional<SiteDriver> Site::driver() const
{
    if (kind == SiteKind::node || kind == SiteKind::proxy) {
        return std::nullopt;
    }
    return SiteDiscovery::driver(path);
}

std::optional<SiteFramework> Site::framework() const
{
    const std::optional<SiteDriver> found = driver();
    if (!found) {
        return std::nullopt;
    }
    return found->framework;
}

QString Site::frameworkLabel() const
{
    return kiv::frameworkLabel(kind, driver());
}

QString frameworkLabel(SiteKind kind, const std::optional<SiteDriver> &driver)
{
    if (kind == SiteKind::node || kind == SiteKind::proxy || !driver) {
        return label(kind);
    }
    return driver->label();
}

namespace {

/// Every field of the stored record in the order of its sorted keys; `Out` writes each one
/// (into a document or straight into a file). Optional fields that hold none are left out.
template <typename Out> void putFields(const Site &site, Out &out)
{
    out.strings("aliases", site.aliases);
    out.boolean("automaticDebugging", site.automaticDebugging);
    out.string("certificateSource", rawValue(site.certificateSource));
    out.number("createdAt", StoredJson::date(site.createdAt));
    out.optionalString("customDocumentRoot", site.customDocumentRoot);
    out.boolean("debugEnabled", site.debugEnabled);
    out.optionalString("debugExtensionPath", site.debugExtensionPath);
    out.boolean("detectPhpStormBreakpoints", site.detectPhpStormBreakpoints);
    out.boolean("directoryListing", site.directoryListing);
    out.string("frontController", site.frontController);
    out.optionalString("group", site.group);
    out.boolean("httpsEnabled", site.httpsEnabled);
    out.optionalInteger("httpsPort", site.httpsPort);
    const std::array<char, 36> id = StoredJson::uuidText(site.id);
    out.string("id", std::string_view(id.data(), id.size()));
    out.boolean("isFavorite", site.isFavorite);
    out.string("kind", rawValue(site.kind));
    out.string("localHost", site.localHost);
    out.string("name", site.name);
    out.string("nodeScript", site.nodeScript);
    out.optionalString("nodeVersion", site.nodeVersion);
    out.string("path", site.path);
    out.optionalString("phpVersion", site.phpVersion);
    out.integer("phpWorkers", site.phpWorkers);
    out.integer("port", site.port);
    out.boolean("profileEnabled", site.profileEnabled);
    out.optionalString("proxyTarget", site.proxyTarget);
    out.stringMap("responseHeaders", site.responseHeaders);
    out.boolean("spaFallback", site.spaFallback);
    out.boolean("spxEnabled", site.spxEnabled);
    out.optionalString("spxExtensionPath", site.spxExtensionPath);
}

/// Puts the fields into a JSON document.
struct DocumentFields
{
    nlohmann::json &json;

    void string(const char *key, const QString &value) { json[key] = value.toStdString(); }
    void string(const char *key, std::string_view value) { json[key] = std::string(value); }
    void optionalString(const char *key, const std::optional<QString> &value)
    {
        if (value) {
            string(key, *value);
        }
    }
    void integer(const char *key, std::int64_t value) { json[key] = value; }
    void optionalInteger(const char *key, const std::optional<std::int64_t> &value)
    {
        if (value) {
            integer(key, *value);
        }
    }
    void boolean(const char *key, bool value) { json[key] = value; }
    void number(const char *key, double value) { json[key] = value; }
    void strings(const char *key, const QStringList &values)
    {
        nlohmann::json &array = json[key] = nlohmann::json::array();
        for (const QString &value : values) {
            array.push_back(value.toStdString());
        }
    }
    void stringMap(const char *key, const std::map<QString, QString> &values)
    {
        nlohmann::json &object = json[key] = nlohmann::json::object();
        for (const auto &[name, value] : values) {
            object[name.toStdString()] = value.toStdString();
        }
    }
};

/// Writes the fields as the members of an object in a stored file.
struct WrittenFields
{
    StoredJsonWriter &writer;
    UnknownMembersWriter &keys;

    void string(const char *key, const QString &value)
    {
        keys.key(key);
        writer.string(value);
    }
    void string(const char *key, std::string_view value)
    {
        keys.key(key);
        writer.string(value);
    }
    void optionalString(const char *key, const std::optional<QString> &value)
    {
        if (value) {
            string(key, *value);
        }
    }
    void integer(const char *key, std::int64_t value)
    {
        keys.key(key);
        writer.integer(value);
    }
    void optionalInteger(const char *key, const std::optional<std::int64_t> &value)
    {
        if (value) {
            integer(key, *value);
        }
    }
    void boolean(const char *key, bool value)
    {
        keys.key(key);
        writer.boolean(value);
    }
    void number(const char *key, double value)
    {
        keys.key(key);
        writer.number(value);
    }
    void strings(const char *key, const QStringList &values)
    {
        keys.key(key);
        writer.beginArray();
        for (const QString &value : values) {
            writer.string(value);
        }
        writer.endArray();
    }
    void stringMap(const char *key, const std::map<QString, QString> &values)
    {
        keys.key(key);
        writer.beginObject();
        for (const auto &[name, value] : values) {
            writer.key(name);
            writer.string(value);
        }
        writer.endObject();
    }
};

/// A member's value taken from a document.
struct DocumentValue
{
    const nlohmann::json &json;

    bool isNull() const { return json.is_null(); }
    QString string(const char *key) const { return StoredFields::asString(json, key); }
    std::int64_t integer(const char *key) const { return StoredFields::asInteger(json, key); }
    double number(const char *key) const
    {
        if (!json.is_number()) {
            StoredFields::throwWrongType(key);
        }
        return json.get<double>();
    }
    bool boolean(const char *key) const { return StoredFields::asBoolean(json, key); }
    QStringList strings(const char *key) const { return StoredFields::asStrings(json, key); }
    std::map<QString, QString> stringMap(const char *key) const
    {
        return StoredFields::asStringMap(json, key);
    }
    void keepIn(UnknownMembers &members, std::string_view key) const { members.keep(key, json); }
};

/// A member's value read from a file as the record asks for it.
struct PulledValue
{
    JsonPullReader &reader;

    bool isNull() const
    {
        if (reader.peek() != JsonPullReader::Kind::null) {
            return false;
        }
        reader.null();
        return true;
    }
    QString string(const char *key) const { return StoredFields::asString(reader, key); }
    std::int64_t integer(const char *key) const { return StoredFields::asInteger(reader, key); }
    double number(const char *key) const { return StoredFields::asNumber(reader, key); }
    bool boolean(const char *key) const { return StoredFields::asBoolean(reader, key); }
    QStringList strings(const char *key) const { return StoredFields::asStrings(reader, key); }
    std::map<QString, QString> stringMap(const char *key) const
    {
        return StoredFields::asStringMap(reader, key);
    }
    /// Its text as the file holds it, so that a value this version does not read is written
    /// back byte for byte.
    void keepIn(UnknownMembers &members, std::string_view key) const
    {
        members.keepText(key, reader.rawText());
    }
};

/// Whether a stored record's key is one this version reads (the keys `putFields` writes).
bool isKnownMember(std::string_view key)
{
    static constexpr std::string_view known[] = {
        "aliases",
        "automaticDebugging",
        "certificateSource",
        "createdAt",
        "customDocumentRoot",
        "debugEnabled",
        "debugExtensionPath",
        "detectPhpStormBreakpoints",
        "directoryListing",
        "frontController",
        "group",
        "httpsEnabled",
        "httpsPort",
        "id",
        "isFavorite",
        "kind",
        "localHost",
        "name",
        "nodeScript",
        "nodeVersion",
        "path",
        "phpVersion",
        "phpWorkers",
        "port",
        "profileEnabled",
        "proxyTarget",
        "responseHeaders",
        "spaFallback",
        "spxEnabled",
        "spxExtensionPath",
    };
    return std::find(std::begin(known), std::end(known), key) != std::end(known);
}

/// The members a record cannot do without, as bits of `SiteRecordReader`'s set.
enum RequiredMember : unsigned
{
    requiredID = 1u << 0,
    requiredName = 1u << 1,
    requiredPath = 1u << 2,
    requiredKind = 1u << 3,
    requiredPort = 1u << 4,
};

} // namespace

void to_json(nlohmann::json &json, const Site &site)
{
    json = nlohmann::json::object();
    DocumentFields fields{json};
    putFields(site, fields);
}

void writeStored(StoredJsonWriter &writer, const Site &site)
{
    writer.beginObject();
    UnknownMembersWriter keys(writer, site.unknownMembers);
    WrittenFields fields{writer, keys};
    putFields(site, fields);
    keys.finish();
    writer.endObject();
}

void SiteRecordReader::member(std::string_view key, const nlohmann::json &value)
{
    DocumentValue source{value};
    readMember(key, source);
}

void SiteRecordReader::member(std::string_view key, JsonPullReader &reader)
{
    PulledValue source{reader};
    readMember(key, source);
}

template <typename Value> void SiteRecordReader::readMember(std::string_view key, Value &value)
{
    if (value.isNull()) {
        if (!isKnownMember(key)) {
            m_site.unknownMembers.keep(key, nullptr);
        }
        return;
    }
    // Dispatch by key; every branch reads with the typed rules of the stored record. The names
    // are views of known length, so a comparison costs no strlen (a large registry makes many).
    const auto is = [&key](std::string_view name) { return key == name; };
    Site &site = m_site;
    if (is("id")) {
        site.id = StoredJson::uuidFrom(value.string("id"));
        m_required |= requiredID;
    } else if (is("name")) {
        site.name = value.string("name");
        m_required |= requiredName;
    } else if (is("path")) {
        site.path = value.string("path");
        m_required |= requiredPath;
    } else if (is("kind")) {
        const QString text = value.string("kind");
        const std::optional<SiteKind> kind = siteKindFromRawValue(text);
        if (!kind) {
            throw KIVError(QStringLiteral("\u201c%1\u201d is not a site kind.").arg(text));
        }
        site.kind = *kind;
        m_required |= requiredKind;
    } else if (is("port")) {
        site.port = value.integer("port");
        m_required |= requiredPort;
    } else if (is("certificateSource")) {
        const QString text = value.string("certificateSource");
        const std::optional<SiteCertificateSource> source = siteCertificateSourceFromRawValue(text);
        if (!source) {
            throw KIVError(QStringLiteral("\u201c%1\u201d is not a certificate source.").arg(text));
        }
        site.certificateSource = *source;
    } else if (is("createdAt")) {
        site.createdAt = StoredJson::dateFrom(value.number("createdAt"));
        m_hasCreatedAt = true;
    } else if (is("aliases")) {
        site.aliases = value.strings("aliases");
    } else if (is("responseHeaders")) {
        site.responseHeaders = value.stringMap("responseHeaders");
    } else if (is("httpsPort")) {
        site.httpsPort = value.integer("httpsPort");
    } else if (is("phpWorkers")) {
        site.phpWorkers = value.integer("phpWorkers");
    } else if (!readOptionalMember(key, value)) {
        // A newer KIV's or the sibling product's member: kept for the next save to write back.
        // The key is copied first: reading the value reads its inner keys over the view.
        const std::string name(key);
        value.keepIn(m_site.unknownMembers, name);
    }
}

template <typename Value> bool SiteRecordReader::readOptionalMember(std::string_view key, Value &value)
{
    struct TextMember
    {
        std::string_view key;
        std::optional<QString> Site::*field;
    };
    static const TextMember optionalTexts[] = {
        {"phpVersion", &Site::phpVersion},
        {"nodeVersion", &Site::nodeVersion},
        {"proxyTarget", &Site::proxyTarget},
        {"customDocumentRoot", &Site::customDocumentRoot},
        {"group", &Site::group},
        {"debugExtensionPath", &Site::debugExtensionPath},
        {"spxExtensionPath", &Site::spxExtensionPath},
    };
    struct RequiredTextMember
    {
        std::string_view key;
        QString Site::*field;
    };
    static const RequiredTextMember texts[] = {
        {"localHost", &Site::localHost},
        {"nodeScript", &Site::nodeScript},
        {"frontController", &Site::frontController},
    };
    struct FlagMember
    {
        std::string_view key;
        bool Site::*field;
    };
    static const FlagMember flags[] = {
        {"isFavorite", &Site::isFavorite},
        {"httpsEnabled", &Site::httpsEnabled},
        {"spaFallback", &Site::spaFallback},
        {"directoryListing", &Site::directoryListing},
        {"debugEnabled", &Site::debugEnabled},
        {"automaticDebugging", &Site::automaticDebugging},
        {"detectPhpStormBreakpoints", &Site::detectPhpStormBreakpoints},
        {"profileEnabled", &Site::profileEnabled},
        {"spxEnabled", &Site::spxEnabled},
    };
    for (const TextMember &member : optionalTexts) {
        if (key == member.key) {
            m_site.*member.field = value.string(member.key.data()); // literals end with NUL
            return true;
        }
    }
    for (const RequiredTextMember &member : texts) {
        if (key == member.key) {
            // Most records hold the default ("localhost", "dev", "index.php"): the record keeps
            // the default's one shared text instead of a copy of its own, for every site.
            QString text = value.string(member.key.data());
            if (text != m_site.*member.field) {
                m_site.*member.field = std::move(text);
            }
            return true;
        }
    }
    for (const FlagMember &member : flags) {
        if (key == member.key) {
            m_site.*member.field = value.boolean(member.key.data());
            return true;
        }
    }
    return false;
}

Site SiteRecordReader::finish()
{
    const std::pair<unsigned, const char *> required[] = {
        {requiredID, "id"},     {requiredName, "name"}, {requiredPath, "path"},
        {requiredKind, "kind"}, {requiredPort, "port"},
    };
    for (const auto &[bit, key] : required) {
        if ((m_required & bit) == 0) {
            StoredFields::throwMissing(key);
        }
    }
    if (!m_hasCreatedAt) {
        m_site.createdAt = QDateTime::currentDateTimeUtc();
    }
    return std::move(m_site);
}

void from_json(const nlohmann::json &json, Site &site)
{
    if (!json.is_object()) {
        throw KIVError(QStringLiteral("A site record is not a JSON object."));
    }
    SiteRecordReader reader;
    for (const auto &[key, value] : json.items()) {
        reader.member(key, value);
    }
    site = reader.finish();
}

} // namespace kiv
