// Import of sites from another local tool.
#include "core/sites/SiteManager.h"

#include <algorithm>

#include <QPointer>

namespace kiv {

namespace {

std::optional<Site> siteWithPath(const std::vector<Site> &sites, const QString &path)
{
    const auto found =
        std::find_if(sites.begin(), sites.end(), [&path](const Site &site) { return site.path == path; });
    return found == sites.end() ? std::nullopt : std::optional<Site>(*found);
}

std::optional<Site> siteWithID(const std::vector<Site> &sites, const QUuid &id)
{
    const auto found =
        std::find_if(sites.begin(), sites.end(), [&id](const Site &site) { return site.id == id; });
    return found == sites.end() ? std::nullopt : std::optional<Site>(*found);
}

} // namespace

QCoro::Task<std::vector<Site>>
SiteManager::importCandidatesWithSettings(std::vector<SiteMigrationCandidate> candidates, bool includeAliases,
                                          bool includeCertificates, CancellationToken cancel)
{
    const QPointer<SiteManager> self(this);
    std::set<QUuid> registeredBefore;
    for (const Site &site : m_registry.sites) {
        registeredBefore.insert(site.id);
    }
    std::vector<Site> imported;
    try {
        for (const SiteMigrationCandidate &candidate : candidates) {
            cancel.throwIfCancelled();
            if (const std::optional<Site> existing = siteWithPath(m_registry.sites, candidate.directory)) {
                imported.push_back(*existing);
                continue;
            }
            coexistenceGuard();
            Site site = linkFolder(candidate.directory, candidate.name, std::nullopt, true);
            imported.push_back(site);
            // Imported sites stay stopped until the user starts them, even in a parked folder.
            stopProcesses(site, true, true);
            site.phpVersion = candidate.phpVersion;
            if (includeAliases) {
                site.aliases = candidate.aliases;
            }
            update(site);
            if (includeCertificates && candidate.certificate && candidate.privateKey) {
                co_await importCertificate(siteWithID(m_registry.sites, site.id).value_or(site),
                                           *candidate.certificate, *candidate.privateKey, cancel);
                if (!self) {
                    co_return imported;
                }
            }
            imported.back() = siteWithID(m_registry.sites, site.id).value_or(imported.back());
        }
    } catch (...) {
        // All or none: the sites this import added go again, newest first.
        if (self) {
            for (auto site = imported.rbegin(); site != imported.rend(); ++site) {
                if (registeredBefore.contains(site->id)) {
                    continue;
                }
                try {
                    unlink(*site);
                } catch (const std::exception &) {
                    // The import's own error is the one to report.
                }
            }
        }
        throw;
    }
    co_return imported;
}

std::vector<Site> SiteManager::importCandidates(const std::vector<SiteMigrationCandidate> &candidates)
{
    std::vector<Site> imported;
    for (const SiteMigrationCandidate &candidate : candidates) {
        if (const std::optional<Site> existing = siteWithPath(m_registry.sites, candidate.directory)) {
            imported.push_back(*existing);
            continue;
        }
        coexistenceGuard();
        Site site = linkFolder(candidate.directory, candidate.name, std::nullopt, true);
        site.phpVersion = candidate.phpVersion;
        update(site);
        imported.push_back(siteWithID(m_registry.sites, site.id).value_or(site));
    }
    return imported;
}

} // namespace kiv
