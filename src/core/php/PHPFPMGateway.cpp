// The JSON configuration of a PHP site's own gateway.
#include "core/php/PHPFPMConfiguration.h"

#include <sys/stat.h>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/Site.h"

namespace kiv::PHPFPMConfiguration {

namespace {

using nlohmann::json;

constexpr std::int64_t dialTimeoutNanoseconds = 3'000'000'000;

/// Dot files and folders are refused by their name alone, before any file is looked up.
const char *const hiddenPathPattern = R"re((^|/)\.)re";

/// A site served from its project folder keeps its secrets there: Composer's files and
/// credentials, dumps, databases, logs, keys (`SiteResponsePolicy::isSecretFileName`) and
/// Composer's vendor folder. They are refused only when the request names one that exists, so a
/// front controller's routes that merely look like them (/vendor/42, /api/export.log) still reach
/// it. The router refuses them as well; the gateway answers first so they never reach PHP.
std::string secretPathPattern()
{
    return QStringLiteral("(?i)(%1)").arg(SiteResponsePolicy::secretFilePattern()).toStdString();
}
/// Composer's vendor folder is the one holding its "autoload.php"; a vendor folder without one,
/// such as the assets packages publish to a Laravel site's public/vendor/, is served.
const char *const vendorPathPattern = R"re((?i)^/vendor(/|$))re";

/// The device and inode of the folder at `path` now ("2049:1234"), which the router requires of
/// the folder it resolves on every request, so that a link or another folder put in its place
/// while the site runs is never served; empty when no folder is there.
QString folderIdentity(const QString &path)
{
    struct stat status = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
        return {};
    }
    return QStringLiteral("%1:%2")
        .arg(static_cast<qulonglong>(status.st_dev))
        .arg(static_cast<qulonglong>(status.st_ino));
}

QString base64(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

/// The project's public storage folder of a Laravel site, when it resolves inside the project;
/// a storage link that leads elsewhere is never served.
QString storageRoot(const Site &site)
{
    if (site.kind != SiteKind::laravel) {
        return {};
    }
    const QString project = canonicalPath(site.path);
    const QString storage = canonicalPath(site.path + QStringLiteral("/storage/app/public"));
    return storage.startsWith(project + QLatin1Char('/')) ? storage : QString();
}

json handlers(const json &headerHandlers, const QString &socket, const json &transport)
{
    json list = headerHandlers;
    if (!list.is_array()) {
        list = json::array();
    }
    list.push_back({
        {"handler", "reverse_proxy"},
        {"trusted_proxies", json::array({"127.0.0.1/32", "::1/128"})},
        {"transport", transport},
        {"upstreams", {{{"dial", QStringLiteral("unix/") + socket}}}},
    });
    return list;
}

json secretRoute(const QString &documentRoot)
{
    const json existing{{"root", documentRoot},
                        {"try_files", {"{http.request.uri.path}", "{http.request.uri.path}/"}}};
    return {
        {"match",
         {
             {
                 {"path_regexp", {{"pattern", hiddenPathPattern}}},
                 {"not", {{{"path", {"/.well-known/*"}}}}},
             },
             {
                 {"path_regexp", {{"pattern", secretPathPattern()}}},
                 {"file", existing},
             },
             {
                 {"path_regexp", {{"pattern", vendorPathPattern}}},
                 {"file", existing},
                 // A matcher set holds one file matcher: the second check is a double negation.
                 {"not",
                  {{{"not",
                     {{{"file",
                        {{"root", documentRoot},
                         {"try_files", {"/{http.request.uri.path.0}/autoload.php"}}}}}}}}}},
             },
         }},
        {"handle", {{{"handler", "static_response"}, {"status_code", "403"}, {"body", "Forbidden"}}}},
        {"terminal", true},
    };
}

json debugMatchers(const Site &site, const std::optional<QString> &breakpointMarker)
{
    // A cookie named like an Xdebug trigger with a value, first or after "; ".
    const char *const cookiePattern =
        "(^|;[ \t]*)(XDEBUG_TRIGGER|XDEBUG_SESSION|XDEBUG_SESSION_START)=[^; \t]+";
    const auto anyValue = [](const char *header) {
        return json{{"header_regexp", {{header, {{"pattern", "^.+$"}}}}}};
    };
    json sets = json::array({
        {{"header", {{"X-KIV-Debug", {"1"}}}}},
        anyValue("Xdebug-Trigger"),
        anyValue("Xdebug-Session"),
        anyValue("X-Xdebug-Session"),
        json{{"header_regexp", json{{"Cookie", json{{"pattern", cookiePattern}}}}}},
        {{"query", {{"XDEBUG_TRIGGER", {"*"}}}}},
        {{"query", {{"XDEBUG_SESSION", {"*"}}}}},
        {{"query", {{"XDEBUG_SESSION_START", {"*"}}}}},
    });
    if (site.detectPhpStormBreakpoints && breakpointMarker) {
        sets.push_back({{"file",
                         {{"root", parentPath(*breakpointMarker)},
                          {"try_files", {lastPathComponent(*breakpointMarker)}}}}});
    }
    return sets;
}

} // namespace

QByteArray caddy(const Site &site, const QString &socket, const QString &router,
                 const std::optional<QString> &debugSocket, const std::optional<QString> &breakpointMarker,
                 const json &headerHandlers)
{
    const QString documentRoot = site.documentRoot();
    const QString storage = storageRoot(site);
    const json transport{
        {"protocol", "fastcgi"},
        {"root", "/"},
        {"split_path", {".php"}},
        {"capture_stderr", true},
        {"dial_timeout", dialTimeoutNanoseconds},
        {"env",
         {
             {"SCRIPT_FILENAME", router},
             {"DOCUMENT_ROOT", documentRoot},
             {"KIV_DOCUMENT_ROOT_B64", base64(documentRoot)},
             {"KIV_DOCUMENT_ROOT_IDENTITY", folderIdentity(documentRoot)},
             {"KIV_STORAGE_ROOT_B64", base64(storage)},
             {"KIV_STORAGE_ROOT_IDENTITY", folderIdentity(storage)},
             {"KIV_DIRECTORY_LISTING", site.directoryListing ? "1" : "0"},
             {"KIV_FRONT_CONTROLLER", site.frontController},
             {"KIV_HEALTH_PATH", healthPath(site)},
         }},
    };
    if (site.automaticDebugging && !debugSocket) {
        throw KIVError(QStringLiteral("Automatic debugging needs a separate PHP-FPM debug socket."));
    }
    json routes = json::array();
    if (site.automaticDebugging) {
        // Readiness probes always reach the main pool, never the debugger's.
        routes.push_back({
            {"match", {{{"path", {healthPath(site)}}}}},
            {"handle", handlers(headerHandlers, socket, transport)},
            {"terminal", true},
        });
    }
    routes.push_back(secretRoute(documentRoot));
    if (site.automaticDebugging) {
        routes.push_back({
            {"match", debugMatchers(site, breakpointMarker)},
            {"handle", handlers(headerHandlers, *debugSocket, transport)},
            {"terminal", true},
        });
    }
    routes.push_back({{"handle", handlers(headerHandlers, socket, transport)}});

    const json document{
        {"admin", {{"disabled", true}}},
        {"apps",
         {{"http",
           {{"servers",
             {{"site",
               {
                   {"listen", {QStringLiteral("127.0.0.1:%1").arg(site.port)}},
                   {"automatic_https", {{"disable", true}}},
                   {"routes", routes},
               }}}}}}}},
    };
    return QByteArray::fromStdString(document.dump(2));
}

} // namespace kiv::PHPFPMConfiguration
