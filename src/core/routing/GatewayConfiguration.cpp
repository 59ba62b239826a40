#include "core/routing/GatewayConfiguration.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/routing/LocalRoutingPaths.h"
#include "core/sites/Site.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv::GatewayConfiguration {

namespace {

using nlohmann::json;

bool isAcceptedName(const QString &name)
{
    if (!name.endsWith(QLatin1String(".test"))) {
        return false;
    }
    try {
        return SiteDiscovery::normalizedHost(name, true, false) == name;
    } catch (const KIVError &) {
        return false;
    }
}

bool isHTTPSSite(const Site &site, const std::set<QUuid> &runningIDs)
{
    return site.httpsEnabled && runningIDs.contains(site.id);
}

std::string loopback(std::int64_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

json names(const QStringList &hosts)
{
    json list = json::array();
    for (const QString &host : hosts) {
        list.push_back(host);
    }
    return list;
}

json route(json match, json handler)
{
    return {{"handle", json::array({std::move(handler)})},
            {"match", json::array({std::move(match)})},
            {"terminal", true}};
}

json healthRoute(const QString &token)
{
    return route({{"host", json::array({"localhost", "127.0.0.1"})}, {"path", json::array({healthPath})}},
                 {{"body", token}, {"handler", "static_response"}, {"status_code", 200}});
}

json siteRoute(const Site &site)
{
    return route(
        {{"host", names(site.hostnames())}},
        {{"handler", "reverse_proxy"}, {"upstreams", json::array({{{"dial", loopback(site.port)}}})}});
}

json redirectRoute(const QString &host, std::int64_t exposedHTTPS)
{
    const QString port = exposedHTTPS == 443 ? QString() : QLatin1Char(':') + QString::number(exposedHTTPS);
    const QString target = QStringLiteral("https://") + host + port + QStringLiteral("{http.request.uri}");
    return route({{"host", json::array({host})}}, {{"handler", "static_response"},
                                                   {"headers", {{"Location", json::array({target})}}},
                                                   {"status_code", 308}});
}

/// The names of every site, running or not, hear that their site is not running; any other
/// name belongs to no site here and comes from a page that pretends to be one.
json notRunningRoutes(const std::vector<Site> &sites)
{
    QStringList known;
    for (const Site &site : sites) {
        known.append(site.hostnames());
    }
    json routes = json::array();
    if (!known.isEmpty()) {
        routes.push_back(
            route({{"host", names(known)}},
                  {{"body", notRunningBody}, {"handler", "static_response"}, {"status_code", 404}}));
    }
    routes.push_back(
        {{"handle",
          json::array({{{"body", misdirectedBody}, {"handler", "static_response"}, {"status_code", 421}}})},
         {"terminal", true}});
    return routes;
}

void append(json &routes, const json &more)
{
    for (const json &entry : more) {
        routes.push_back(entry);
    }
}

/// One certificate the HTTPS server loads and the names it is served for.
struct LoadedCertificate
{
    QString certificate;
    QString key;
    QString tag;
    QStringList serverNames;
};

std::vector<LoadedCertificate> loadedCertificates(const std::vector<Site> &sites,
                                                  const std::set<QUuid> &runningIDs, const DataRoot &root)
{
    std::vector<LoadedCertificate> loaded;
    const std::set<QString> generated = generatedCertificateHosts(sites, runningIDs);
    if (!generated.empty()) {
        loaded.push_back({LocalRoutingPaths::certificate(root), LocalRoutingPaths::key(root),
                          generatedCertificateTag, QStringList(generated.begin(), generated.end())});
    }
    for (const Site &site : sites) {
        if (isHTTPSSite(site, runningIDs) && site.certificateSource == SiteCertificateSource::custom) {
            loaded.push_back(
                {LocalRoutingPaths::siteCertificate(root, site.id), LocalRoutingPaths::siteKey(root, site.id),
                 QStringLiteral("site-") + LocalRoutingPaths::uuidText(site.id), site.hostnames()});
        }
    }
    return loaded;
}

json tlsApp(const std::vector<LoadedCertificate> &loaded)
{
    json files = json::array();
    for (const LoadedCertificate &entry : loaded) {
        files.push_back(
            {{"certificate", entry.certificate}, {"key", entry.key}, {"tags", json::array({entry.tag})}});
    }
    return {{"certificates", {{"load_files", files}}}};
}

json connectionPolicies(const std::vector<LoadedCertificate> &loaded)
{
    json policies = json::array();
    for (const LoadedCertificate &entry : loaded) {
        policies.push_back({{"certificate_selection", {{"any_tag", json::array({entry.tag})}}},
                            {"match", {{"sni", names(entry.serverNames)}}}});
    }
    return policies;
}

} // namespace

HostNames validatedHostNames(const std::vector<Site> &sites)
{
    HostNames recorded;
    for (const Site &site : sites) {
        for (const QString &name : site.hostnames()) {
            if (!isAcceptedName(name) || !recorded.dnsNames.insert(name).second) {
                throw KIVError(QStringLiteral("Give every site and alias a distinct valid .test name."));
            }
        }
        recorded.routeNames[site.id] = site.preferredHostname();
    }
    return recorded;
}

std::set<QString> generatedCertificateHosts(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs)
{
    std::set<QString> hosts;
    for (const Site &site : sites) {
        if (isHTTPSSite(site, runningIDs) && site.certificateSource == SiteCertificateSource::generated) {
            const QStringList names = site.hostnames();
            hosts.insert(names.begin(), names.end());
        }
    }
    return hosts;
}

QByteArray document(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs,
                    const Settings &settings)
{
    json httpRoutes = json::array({healthRoute(settings.healthToken)});
    json httpsRoutes = json::array();
    for (const Site &site : sites) {
        if (!runningIDs.contains(site.id)) {
            continue;
        }
        if (!site.httpsEnabled) {
            httpRoutes.push_back(siteRoute(site));
            continue;
        }
        for (const QString &host : site.hostnames()) {
            httpRoutes.push_back(redirectRoute(host, settings.ports.exposedHTTPS));
        }
        httpsRoutes.push_back(siteRoute(site));
    }
    const json lastRoutes = notRunningRoutes(sites);
    append(httpRoutes, lastRoutes);

    json servers = {{"http",
                     {{"automatic_https", {{"disable", true}}},
                      {"listen", json::array({loopback(settings.ports.http)})},
                      {"routes", httpRoutes}}}};
    json apps;
    if (!httpsRoutes.empty()) {
        append(httpsRoutes, lastRoutes);
        const std::vector<LoadedCertificate> loaded = loadedCertificates(sites, runningIDs, settings.root);
        servers["https"] = {{"automatic_https", {{"disable", true}}},
                            {"listen", json::array({loopback(settings.ports.https)})},
                            {"protocols", json::array({"h1", "h2"})},
                            {"routes", httpsRoutes},
                            {"tls_connection_policies", connectionPolicies(loaded)}};
        apps["tls"] = tlsApp(loaded);
    }
    apps["http"] = {{"servers", servers}};
    const json document = {{"admin", {{"listen", settings.adminAddress}}}, {"apps", apps}};
    return QByteArray::fromStdString(document.dump(2)) + '\n';
}

QStringList loadedFiles(const std::vector<Site> &sites, const std::set<QUuid> &runningIDs,
                        const DataRoot &root)
{
    QStringList files;
    for (const LoadedCertificate &entry : loadedCertificates(sites, runningIDs, root)) {
        files << entry.certificate << entry.key;
    }
    return files;
}

} // namespace kiv::GatewayConfiguration
