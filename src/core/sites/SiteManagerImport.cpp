// Import of sites from another local tool.
#include "core/sites/SiteManager.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <QPointer>

#include "core/foundation/CanonicalPath.h"

namespace kiv {

namespace {

/// Imported sites are linked and saved at most this many at a time, and a batch takes no further
/// site once it has held the main thread this long: each link is checked against every site, so
/// at thousands of sites one or two are what one step of the main thread can hold, while a small
/// registry takes four a step and so fewer writes.
constexpr std::size_t importBatchSize = 4;
constexpr std::chrono::milliseconds importBatchBudget{4};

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
    QCoro::Task<CandidateLinks> linking = linkCandidates(candidates, includeAliases, cancel);
    CandidateLinks links = co_await std::move(linking);
    if (!self || !includeCertificates) {
        co_return links.sites;
    }
    std::exception_ptr failure;
    try {
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            const SiteMigrationCandidate &candidate = candidates[index];
            Site &site = links.sites[index];
            const bool added =
                std::find(links.added.begin(), links.added.end(), site.id) != links.added.end();
            if (!added || !candidate.certificate || !candidate.privateKey) {
                continue;
            }
            cancel.throwIfCancelled();
            co_await importCertificate(siteWithID(m_registry.sites, site.id).value_or(site),
                                       *candidate.certificate, *candidate.privateKey, cancel);
            if (!self) {
                co_return links.sites;
            }
            site = siteWithID(m_registry.sites, site.id).value_or(site);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) {
            // All or none: the sites this import added go again.
            QCoro::Task<> withdrawing = withdrawImport(links.added, {});
            co_await std::move(withdrawing);
        }
        std::rethrow_exception(failure);
    }
    co_return links.sites;
}

QCoro::Task<SiteManager::CandidateLinks>
SiteManager::linkCandidates(std::vector<SiteMigrationCandidate> candidates, bool includeAliases,
                            CancellationToken cancel)
{
    const QPointer<SiteManager> self(this);
    CandidateLinks links;
    std::size_t next = 0;
    while (next < candidates.size()) {
        // A write that has ended is settled first, so a batch never builds on a change already
        // undone; one still running is not waited for, since its failure undoes every later
        // change, this batch's among them, before its own.
        settleFinishedSave();
        std::vector<PreparedLink> batch;
        std::vector<QString> unexcluded;
        std::exception_ptr refusal;
        const auto started = std::chrono::steady_clock::now();
        const auto isFull = [&batch, &started] {
            return batch.size() >= importBatchSize ||
                   (!batch.empty() && std::chrono::steady_clock::now() - started >= importBatchBudget);
        };
        try {
            for (; next < candidates.size() && !isFull(); ++next) {
                const SiteMigrationCandidate &candidate = candidates[next];
                cancel.throwIfCancelled();
                if (const std::optional<Site> existing =
                        siteWithPath(m_registry.sites, candidate.directory)) {
                    links.sites.push_back(*existing);
                    continue;
                }
                coexistenceGuard();
                PreparedLink link =
                    prepareLink(candidate.directory, candidate.name, std::nullopt, [&](Site &record) {
                        record.phpVersion = candidate.phpVersion;
                        if (includeAliases) {
                            record.aliases = candidate.aliases;
                        }
                    });
                if (!link.inspection) {
                    // Linked already under another spelling of its folder: it comes back untouched.
                    links.sites.push_back(link.record);
                    continue;
                }
                requireSavable();
                m_registry.sites.push_back(link.record);
                if (m_registry.excludedPaths.erase(link.folder) > 0) {
                    unexcluded.push_back(link.folder);
                }
                links.sites.push_back(link.record);
                batch.push_back(std::move(link));
            }
        } catch (...) {
            refusal = std::current_exception();
        }
        std::set<QUuid> ids;
        for (const PreparedLink &link : batch) {
            ids.insert(link.record.id);
        }
        // Nothing else changes the registry while a batch is made, and every later change is undone first,
        // so its records are found again by identifier and only its own changes are taken back.
        auto undo = [this, ids, unexcluded] {
            std::erase_if(m_registry.sites, [&ids](const Site &site) { return ids.contains(site.id); });
            m_registry.excludedPaths.insert(unexcluded.begin(), unexcluded.end());
            for (const QUuid &id : ids) {
                m_manuallyStoppedSiteIDs.erase(id);
            }
        };
        if (refusal) {
            undo();
            std::vector<QString> folders;
            for (const PreparedLink &link : batch) {
                folders.push_back(link.folder);
            }
            QCoro::Task<> withdrawing = withdrawImport(links.added, std::move(folders));
            co_await std::move(withdrawing);
            std::rethrow_exception(refusal);
        }
        if (!batch.empty()) {
            // Stopped by hand from the start: an automatic start while the write runs leaves them.
            m_manuallyStoppedSiteIDs.insert(ids.begin(), ids.end());
            std::exception_ptr writeFailure;
            bool alive = false;
            try {
                alive = co_await saveInBackground(std::move(undo));
            } catch (...) {
                writeFailure = std::current_exception();
            }
            if (writeFailure) {
                if (self) {
                    QCoro::Task<> withdrawing = withdrawImport(links.added, {});
                    co_await std::move(withdrawing);
                }
                std::rethrow_exception(writeFailure);
            }
            if (!alive) {
                co_return links;
            }
            for (const PreparedLink &link : batch) {
                links.added.push_back(link.record.id);
            }
            finishImportBatch(batch);
        }
    }
    co_return links;
}

void SiteManager::finishImportBatch(const std::vector<PreparedLink> &batch)
{
    const ChangeBatch reports(*this);
    std::map<QString, SiteDriver> drivers = m_discoveredDrivers;
    for (const PreparedLink &link : batch) {
        rememberProject(link.record, link.folder, *link.inspection, drivers);
    }
    setDiscoveredDrivers(std::move(drivers));
    for (const PreparedLink &link : batch) {
        // Imported sites stay stopped until the user starts them, even in a parked folder.
        stopProcesses(link.record, true, true);
    }
    announceChanged();
    announceRunningSites();
}

QCoro::Task<> SiteManager::withdrawImport(std::vector<QUuid> added, std::vector<QString> alsoExcluded)
{
    settleFinishedSave();
    try {
        requireSavable();
    } catch (const std::exception &) {
        co_return;
    }
    const std::set<QUuid> ids(added.begin(), added.end());
    // By their places, in order, so that a failed write puts each back where it was.
    std::vector<std::pair<std::size_t, Site>> removed;
    for (std::size_t index = 0; index < m_registry.sites.size(); ++index) {
        if (ids.contains(m_registry.sites[index].id)) {
            removed.emplace_back(index, m_registry.sites[index]);
        }
    }
    for (const auto &[index, site] : removed) {
        alsoExcluded.push_back(canonicalPath(site.path));
    }
    if (removed.empty() && alsoExcluded.empty()) {
        co_return;
    }
    std::erase_if(m_registry.sites, [&ids](const Site &site) { return ids.contains(site.id); });
    // The folders are excluded as a removal of each site would, so a scan of a parked folder
    // does not link them again behind the failed import.
    std::vector<QString> excluded;
    for (const QString &folder : alsoExcluded) {
        if (m_registry.excludedPaths.insert(folder).second) {
            excluded.push_back(folder);
        }
    }
    auto undo = [this, removed, excluded] {
        for (const QString &folder : excluded) {
            m_registry.excludedPaths.erase(folder);
        }
        for (const auto &[index, site] : removed) {
            const std::size_t place = std::min(index, m_registry.sites.size());
            m_registry.sites.insert(m_registry.sites.begin() + static_cast<std::ptrdiff_t>(place), site);
        }
    };
    try {
        const bool saved = co_await saveInBackground(std::move(undo));
        if (!saved) {
            co_return;
        }
    } catch (const std::exception &) {
        // The import's own error is the one to report.
        co_return;
    }
    const ChangeBatch reports(*this);
    for (const auto &[index, site] : removed) {
        finishUnlink(site);
    }
    announceChanged();
}

} // namespace kiv
