#include "core/sites/Site.h"

#include <sys/stat.h>

#include <utility>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QUrl>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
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
    try {
        return SiteDiscovery::normalizedHost(localHost, false, true);
    } catch (const KIVError &) {
        // Not a .test name (usually "localhost"): the name decides.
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

void to_json(nlohmann::json &json, const Site &site)
{
    json = nlohmann::json::object();
    json["id"] = StoredJson::uuid(site.id);
    json["name"] = site.name;
    json["path"] = site.path;
    json["kind"] = rawValue(site.kind);
    json["port"] = site.port;
    json["isFavorite"] = site.isFavorite;
    json["localHost"] = site.localHost;
    json["aliases"] = site.aliases;
    json["certificateSource"] = rawValue(site.certificateSource);
    json["httpsEnabled"] = site.httpsEnabled;
    json["nodeScript"] = site.nodeScript;
    json["createdAt"] = StoredJson::date(site.createdAt);
    json["frontController"] = site.frontController;
    json["spaFallback"] = site.spaFallback;
    json["phpWorkers"] = site.phpWorkers;
    json["debugEnabled"] = site.debugEnabled;
    json["automaticDebugging"] = site.automaticDebugging;
    json["detectPhpStormBreakpoints"] = site.detectPhpStormBreakpoints;
    json["profileEnabled"] = site.profileEnabled;
    json["spxEnabled"] = site.spxEnabled;
    json["responseHeaders"] = nlohmann::json::object();
    for (const auto &[name, value] : site.responseHeaders) {
        json["responseHeaders"][name.toStdString()] = value;
    }
    json["directoryListing"] = site.directoryListing;

    const auto putOptional = [&json](const char *key, const auto &value) {
        if (value) {
            json[key] = *value;
        }
    };
    putOptional("phpVersion", site.phpVersion);
    putOptional("nodeVersion", site.nodeVersion);
    putOptional("proxyTarget", site.proxyTarget);
    putOptional("httpsPort", site.httpsPort);
    putOptional("customDocumentRoot", site.customDocumentRoot);
    putOptional("group", site.group);
    putOptional("debugExtensionPath", site.debugExtensionPath);
    putOptional("spxExtensionPath", site.spxExtensionPath);
}

void from_json(const nlohmann::json &json, Site &site)
{
    if (!json.is_object()) {
        throw KIVError(QStringLiteral("A site record is not a JSON object."));
    }
    Site decoded;
    decoded.id = StoredJson::uuidFrom(StoredFields::string(json, "id"));
    decoded.name = StoredFields::string(json, "name");
    decoded.path = StoredFields::string(json, "path");
    const QString kindText = StoredFields::string(json, "kind");
    const std::optional<SiteKind> kind = siteKindFromRawValue(kindText);
    if (!kind) {
        throw KIVError(QStringLiteral("\u201c%1\u201d is not a site kind.").arg(kindText));
    }
    decoded.kind = *kind;
    decoded.port = StoredFields::integer(json, "port");
    decoded.phpVersion = StoredFields::optionalString(json, "phpVersion");
    decoded.nodeVersion = StoredFields::optionalString(json, "nodeVersion");
    decoded.isFavorite = StoredFields::boolean(json, "isFavorite", false);
    decoded.localHost = StoredFields::optionalString(json, "localHost").value_or(QStringLiteral("localhost"));
    decoded.aliases = StoredFields::strings(json, "aliases");
    decoded.proxyTarget = StoredFields::optionalString(json, "proxyTarget");
    if (const std::optional<QString> source = StoredFields::optionalString(json, "certificateSource")) {
        const std::optional<SiteCertificateSource> parsed = siteCertificateSourceFromRawValue(*source);
        if (!parsed) {
            throw KIVError(QStringLiteral("\u201c%1\u201d is not a certificate source.").arg(*source));
        }
        decoded.certificateSource = *parsed;
    }
    decoded.httpsEnabled = StoredFields::boolean(json, "httpsEnabled", false);
    decoded.httpsPort = StoredFields::optionalInteger(json, "httpsPort");
    decoded.nodeScript = StoredFields::optionalString(json, "nodeScript").value_or(QStringLiteral("dev"));
    if (const nlohmann::json *created = StoredFields::find(json, "createdAt")) {
        if (!created->is_number()) {
            StoredFields::throwWrongType("createdAt");
        }
        decoded.createdAt = StoredJson::dateFrom(created->get<double>());
    } else {
        decoded.createdAt = QDateTime::currentDateTimeUtc();
    }
    decoded.customDocumentRoot = StoredFields::optionalString(json, "customDocumentRoot");
    decoded.frontController =
        StoredFields::optionalString(json, "frontController").value_or(QStringLiteral("index.php"));
    decoded.spaFallback = StoredFields::boolean(json, "spaFallback", false);
    decoded.group = StoredFields::optionalString(json, "group");
    decoded.phpWorkers = StoredFields::optionalInteger(json, "phpWorkers").value_or(4);
    decoded.debugEnabled = StoredFields::boolean(json, "debugEnabled", false);
    decoded.automaticDebugging = StoredFields::boolean(json, "automaticDebugging", false);
    decoded.detectPhpStormBreakpoints = StoredFields::boolean(json, "detectPhpStormBreakpoints", false);
    decoded.profileEnabled = StoredFields::boolean(json, "profileEnabled", false);
    decoded.debugExtensionPath = StoredFields::optionalString(json, "debugExtensionPath");
    decoded.spxEnabled = StoredFields::boolean(json, "spxEnabled", false);
    decoded.spxExtensionPath = StoredFields::optionalString(json, "spxExtensionPath");
    decoded.responseHeaders = StoredFields::stringMap(json, "responseHeaders");
    decoded.directoryListing = StoredFields::boolean(json, "directoryListing", false);
    site = std::move(decoded);
}

} // namespace kiv
