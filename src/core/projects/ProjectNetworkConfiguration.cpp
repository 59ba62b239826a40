#include "core/projects/ProjectNetworkConfiguration.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/projects/ProjectFields.h"
#include "core/sites/Site.h"
#include "core/sites/SiteDiscovery.h"

namespace kiv {

namespace {

constexpr qsizetype maximumAliases = 50;

bool isUserPort(std::int64_t port)
{
    return port >= 1024 && port <= 65535;
}

QString testHost(const QString &name)
{
    return SiteDiscovery::normalizedHost(name, false, true);
}

QString onOffText(bool on)
{
    return on ? QStringLiteral("On") : QStringLiteral("Off");
}

QString aliasList(const QStringList &aliases)
{
    return aliases.isEmpty() ? QStringLiteral("None") : aliases.join(QStringLiteral(", "));
}

} // namespace

ProjectNetworkConfiguration ProjectNetworkConfiguration::fromSite(const Site &site)
{
    return ProjectNetworkConfiguration{
        .hostname = site.preferredHostname(),
        .aliases = site.aliases,
        .httpPort = site.port,
        .httpsEnabled = site.httpsEnabled,
        .httpsPort = site.httpsPort,
    };
}

void ProjectNetworkConfiguration::validate() const
{
    if (hostname) {
        testHost(*hostname);
    }
    if (aliases) {
        QStringList normalized;
        for (const QString &alias : *aliases) {
            normalized.append(testHost(alias));
        }
        const std::set<QString> distinct(normalized.begin(), normalized.end());
        if (normalized.size() > maximumAliases || qsizetype(distinct.size()) != normalized.size() ||
            (hostname && distinct.contains(hostname->toLower()))) {
            throw KIVError(QStringLiteral(
                "Project network aliases must be distinct .test hostnames, with no more than 50 aliases."));
        }
    }
    if ((httpPort && !isUserPort(*httpPort)) || (httpsPort && !isUserPort(*httpsPort))) {
        throw KIVError(QStringLiteral("Project HTTP and HTTPS ports must be between 1024 and 65535."));
    }
    if (httpPort && httpsPort && *httpPort == *httpsPort) {
        throw KIVError(QStringLiteral("HTTP and HTTPS must use different local ports."));
    }
}

Site ProjectNetworkConfiguration::applying(const Site &site) const
{
    validate();
    Site changed = site;
    if (hostname) {
        changed.localHost = *hostname;
    }
    if (aliases) {
        changed.aliases = *aliases;
    }
    if (httpPort) {
        changed.port = *httpPort;
    }
    if (httpsEnabled) {
        changed.httpsEnabled = *httpsEnabled;
    }
    if (httpsPort) {
        changed.httpsPort = *httpsPort;
    }
    return SiteDiscovery::normalizedHostnames(changed);
}

std::vector<ProjectManifestChange> ProjectNetworkConfiguration::changes(const Site &site) const
{
    std::vector<ProjectManifestChange> rows;
    const auto compare = [&rows](const char *field, const QString &current, const QString &proposed) {
        if (current != proposed) {
            rows.push_back(ProjectManifestChange{QString::fromLatin1(field), current, proposed});
        }
    };
    if (hostname) {
        compare("Local hostname", site.preferredHostname(), *hostname);
    }
    if (aliases) {
        compare("Aliases", aliasList(site.aliases), aliasList(*aliases));
    }
    if (httpPort) {
        compare("HTTP port", QString::number(site.port), QString::number(*httpPort));
    }
    if (httpsEnabled) {
        compare("Local HTTPS", onOffText(site.httpsEnabled), onOffText(*httpsEnabled));
    }
    if (httpsPort) {
        compare("HTTPS port", site.httpsPort ? QString::number(*site.httpsPort) : QStringLiteral("Automatic"),
                QString::number(*httpsPort));
    }
    return rows;
}

void to_json(nlohmann::json &json, const ProjectNetworkConfiguration &network)
{
    json = nlohmann::json::object();
    if (network.hostname) {
        json["hostname"] = *network.hostname;
    }
    if (network.aliases) {
        nlohmann::json aliases = nlohmann::json::array();
        for (const QString &alias : *network.aliases) {
            aliases.push_back(alias);
        }
        json["aliases"] = std::move(aliases);
    }
    if (network.httpPort) {
        json["httpPort"] = *network.httpPort;
    }
    if (network.httpsEnabled) {
        json["httpsEnabled"] = *network.httpsEnabled;
    }
    if (network.httpsPort) {
        json["httpsPort"] = *network.httpsPort;
    }
}

void from_json(const nlohmann::json &json, ProjectNetworkConfiguration &network)
{
    ProjectFields::requireObject(json, "network");
    const QStringList unknown =
        ProjectFields::unknownKeys(json, {"hostname", "aliases", "httpPort", "httpsEnabled", "httpsPort"});
    if (!unknown.isEmpty()) {
        throw KIVError(QStringLiteral("Unsupported project network settings: ") +
                       unknown.join(QStringLiteral(", ")) + QLatin1Char('.'));
    }
    ProjectNetworkConfiguration read;
    read.hostname = ProjectFields::text(json, "hostname");
    read.aliases = ProjectFields::textList(json, "aliases");
    read.httpPort = ProjectFields::integer(json, "httpPort");
    read.httpsEnabled = ProjectFields::flag(json, "httpsEnabled");
    read.httpsPort = ProjectFields::integer(json, "httpsPort");
    read.validate();
    network = std::move(read);
}

} // namespace kiv
