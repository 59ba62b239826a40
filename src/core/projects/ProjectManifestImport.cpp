#include "core/projects/ProjectManifestImport.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/projects/ProjectManifest.h"
#include "core/serving/SitePort.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv::ProjectManifestImport {

namespace {

/// The registered site with `site`'s identifier when it still equals `site` in every field.
const Site &unchangedSite(const SiteManager &sites, const Site &site, const QString &message)
{
    const std::vector<Site> &registered = sites.sites();
    const auto found = std::find_if(registered.begin(), registered.end(),
                                    [&site](const Site &candidate) { return candidate.id == site.id; });
    if (found == registered.end() || *found != site) {
        throw KIVError(message);
    }
    return *found;
}

/// The first port of the sites' HTTPS range that no site claims and nothing listens on.
std::int64_t freeHTTPSPort(const SiteManager &sites, const Site &proposed)
{
    std::set<std::int64_t> used{proposed.port};
    for (const Site &site : sites.sites()) {
        used.insert(site.port);
        if (site.httpsPort) {
            used.insert(*site.httpsPort);
        }
    }
    const SitePortRanges &ranges = sites.portRanges();
    for (std::int64_t port = ranges.firstHTTPS; port <= ranges.lastHTTPS; ++port) {
        if (!used.contains(port) && SitePort::isAvailable(port)) {
            return port;
        }
    }
    throw KIVError(QStringLiteral("No free HTTPS port was found for this project."));
}

void checkAgainstOtherSites(const SiteManager &sites, const Site &current, const Site &proposed)
{
    std::vector<const Site *> others;
    for (const Site &site : sites.sites()) {
        if (site.id != current.id) {
            others.push_back(&site);
        }
    }
    const QStringList names = proposed.hostnames();
    for (const Site *other : others) {
        const QStringList taken = other->hostnames();
        if (std::any_of(taken.begin(), taken.end(),
                        [&names](const QString &name) { return names.contains(name); })) {
            throw KIVError(
                QStringLiteral("A KIV site already uses a hostname or alias requested by this project."));
        }
    }
    if (proposed.httpsPort && *proposed.httpsPort == proposed.port) {
        throw KIVError(QStringLiteral("HTTP and HTTPS must use different local ports."));
    }
    std::vector<std::int64_t> requested{proposed.port};
    if (proposed.httpsPort) {
        requested.push_back(*proposed.httpsPort);
    }
    for (const std::int64_t port : requested) {
        for (const Site *other : others) {
            if (other->port == port || other->httpsPort == port) {
                throw KIVError(QStringLiteral("Another KIV site uses requested port %1. Review the project "
                                              "network settings.")
                                   .arg(port));
            }
        }
        // The site's own ports may be held by the site itself while it runs.
        const bool ownPort = port == current.port || current.httpsPort == port;
        if (!ownPort && !SitePort::isAvailable(port)) {
            throw KIVError(QStringLiteral("Requested port %1 is in use by another application.").arg(port));
        }
    }
}

} // namespace

Site reviewedSite(const SiteManager &sites, const ProjectManifest &manifest, const Site &site)
{
    const Site &current = unchangedSite(
        sites, site,
        QStringLiteral("This site's settings changed while importing. Review the current settings again."));
    Site proposed = manifest.applying(current, true);
    if (!manifest.network) {
        return proposed;
    }
    if (proposed.httpsEnabled && !proposed.httpsPort) {
        proposed.httpsPort = freeHTTPSPort(sites, proposed);
    }
    checkAgainstOtherSites(sites, current, proposed);
    return proposed;
}

ProjectManifest preview(const SiteManager &sites, const Site &site, const QString &path)
{
    ProjectManifest manifest = ProjectManifest::read(path);
    reviewedSite(sites, manifest, site);
    return manifest;
}

QCoro::Task<> apply(SiteManager &sites, const ProjectManifest &manifest, const Site &reviewed)
{
    // Not a coroutine: the refusals are thrown before anything is changed or awaited, and the
    // task returned holds nothing of the caller's.
    // A copy: the registry entry is replaced by the update below.
    const Site stored =
        unchangedSite(sites, reviewed,
                      QStringLiteral("This site's settings changed while the import was open. "
                                     "Import again to review the current differences."));
    const Site proposed = reviewedSite(sites, manifest, stored);
    if (manifest.network && proposed.httpsEnabled) {
        const bool keepsCertificate = proposed.hostnames() == stored.hostnames() && stored.httpsEnabled &&
                                      proposed.httpsPort == stored.httpsPort;
        if (!keepsCertificate) {
            throw KIVError(QStringLiteral("Import these HTTPS changes through KIV's review window so its "
                                          "certificate can be prepared before activation."));
        }
    }
    return sites.updateInBackground(proposed);
}

std::optional<LinkedProjectManifest> linked(const QString &folder, const Site &record)
{
    const QString path = ProjectManifest::file(folder);
    if (!entryExists(path)) {
        return std::nullopt;
    }
    const ProjectManifest manifest = ProjectManifest::read(path);
    return LinkedProjectManifest{manifest.name, manifest.applying(record, false)};
}

} // namespace kiv::ProjectManifestImport
