// Linking folders and proxy sites, and choosing their ports.
#include "core/sites/SiteManager.h"

#include <QDir>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SitePort.h"
#include "core/sites/ProjectFolderPolicy.h"
#include "core/sites/SiteDriverConfiguration.h"
#include "core/sites/StateRollback.h"

namespace kiv {

namespace {

/// A new record with every default a site starts with.
Site newSite(QString name, QString path, SiteKind kind, std::int64_t port)
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = std::move(name);
    site.path = std::move(path);
    site.kind = kind;
    site.port = port;
    site.createdAt = QDateTime::currentDateTimeUtc();
    return site;
}

/// Removes the folders made for a proxy site that was not linked; empty, as they were made.
void removeProxyFolder(const DataRoot &root, const QUuid &id)
{
    QDir().rmdir(root.proxySiteFolder(id));
    QDir().rmdir(root.siteFolder(id));
}

} // namespace

Site SiteManager::link(const QString &directory, const std::optional<QString> &name)
{
    coexistenceGuard();
    return linkFolder(directory, name, std::nullopt, true);
}

QCoro::Task<Site> SiteManager::linkInBackground(QString directory, std::optional<QString> name)
{
    coexistenceGuard();
    // Settled before the folder is looked up: a removal of it that fails to save puts it back.
    settleFinishedSave();
    const PreparedLink link = prepareLink(directory, name, std::nullopt);
    if (!link.inspection) {
        co_return link.record;
    }
    requireSavable();
    m_registry.sites.push_back(link.record);
    const bool wasExcluded = m_registry.excludedPaths.erase(link.folder) > 0;
    // Every later change is undone before this one, so the new record is found
    // again by its identifier and only this link's own changes are taken back.
    auto undo = [this, id = link.record.id, folder = link.folder, wasExcluded] {
        std::erase_if(m_registry.sites, [&id](const Site &site) { return site.id == id; });
        if (wasExcluded) {
            m_registry.excludedPaths.insert(folder);
        }
    };
    const bool saved = co_await saveInBackground(std::move(undo));
    if (saved) {
        finishLink(link);
    }
    co_return link.record;
}

SiteManager::PreparedLink
SiteManager::prepareLink(const QString &directory, const std::optional<QString> &name,
                         const std::optional<SiteDiscovery::Inspection> &givenInspection,
                         const std::function<void(Site &)> &amend)
{
    const QString folder = projectFolder(directory);
    const std::optional<SiteDriverConfiguration> driverFile = SiteDriverConfiguration::read(folder);
    for (const Site &site : m_registry.sites) {
        if (site.path == folder) {
            return {.record = site, .folder = folder, .inspection = std::nullopt};
        }
    }

    const std::optional<QString> requestedName =
        name ? std::optional<QString>(name->trimmed()) : std::nullopt;
    const QString chosenName = requestedName.value_or(lastPathComponent(folder)).trimmed();
    if (chosenName.isEmpty() || PerceivedText::length(chosenName) > maximumSiteNameLength) {
        throw KIVError(QStringLiteral("Give the site a name between 1 and 120 characters."));
    }
    const std::int64_t port = availablePort();
    SiteDiscovery::Inspection inspection =
        givenInspection ? *givenInspection : SiteDiscovery::inspect(folder);

    Site record = newSite(chosenName, folder, inspection.kind, port);
    if (inspection.driver) {
        record.customDocumentRoot = inspection.driver->documentRoot;
        record.frontController = inspection.driver->frontController;
        record.spaFallback = inspection.driver->spaFallback;
    }
    if (m_context.projectManifest) {
        if (std::optional<LinkedProjectManifest> manifest = m_context.projectManifest(folder, record)) {
            if (requestedName && *requestedName != manifest->name) {
                throw KIVError(QStringLiteral("The requested name conflicts with kiv.json ('") +
                               manifest->name +
                               QStringLiteral("'). Add this folder without a custom name, then rename it in "
                                              "Site Settings if needed."));
            }
            record = std::move(manifest->applied);
        }
    }
    if (driverFile) {
        record = driverFile->applying(record);
    }
    if (amend) {
        amend(record);
    }
    record = SiteDiscovery::normalizedHostnames(record);
    record.responseHeaders = m_context.serving.normalizedHeaders(record.responseHeaders);
    validate(record);
    return {.record = std::move(record), .folder = folder, .inspection = std::move(inspection)};
}

Site SiteManager::linkFolder(const QString &directory, const std::optional<QString> &name,
                             const std::optional<SiteDiscovery::Inspection> &givenInspection,
                             bool saveImmediately)
{
    const PreparedLink link = prepareLink(directory, name, givenInspection);
    if (!link.inspection) {
        return link.record;
    }
    settlePendingSave();
    if (!saveImmediately) {
        // The caller saves the batch and takes it back if that fails; a copy of every site per
        // link would cost the main thread more than the link.
        m_registry.sites.push_back(link.record);
        m_registry.excludedPaths.erase(link.folder);
        rememberProject(link.record, link.folder, *link.inspection);
        return link.record;
    }
    StateRollback rollback(m_registry.sites, m_registry.excludedPaths);
    m_registry.sites.push_back(link.record);
    m_registry.excludedPaths.erase(link.folder);
    save();
    rollback.commit();
    finishLink(link);
    return link.record;
}

void SiteManager::finishLink(const PreparedLink &link)
{
    rememberProject(link.record, link.folder, *link.inspection);
    Q_EMIT changed();
    Q_EMIT runningSitesChanged();
    Q_EMIT automaticStartupNeeded();
}

QString SiteManager::projectFolder(const QString &directory, ProjectFolderPolicy::Use use)
{
    // No file name holds a NUL: refused before the path reaches the file system's calls.
    if (directory.contains(QChar(u'\0'))) {
        SiteLaunchSupport::validateDirectory(QUrl());
    }
    // Links and ".." are the kernel's to resolve: after a link, ".." leads to the parent of the
    // link's target, where `ls` finds the folder. The rules read the path as it was given too.
    const QString written = absolutePath(directory);
    const QString folder = kiv::resolvedPath(written);
    SiteLaunchSupport::validateDirectory(QUrl::fromLocalFile(folder));
    ProjectFolderPolicy::validate(written, KIVPaths::home(), use);
    return folder;
}

void SiteManager::rememberProject(const Site &site, const QString &folder,
                                  const SiteDiscovery::Inspection &inspection)
{
    std::map<QString, SiteDriver> drivers = m_discoveredDrivers;
    rememberProject(site, folder, inspection, drivers);
    setDiscoveredDrivers(std::move(drivers));
}

void SiteManager::rememberProject(const Site &site, const QString &folder,
                                  const SiteDiscovery::Inspection &inspection,
                                  std::map<QString, SiteDriver> &drivers)
{
    if (folder == site.path) {
        m_resolvedSitePaths.erase(site.id);
    } else {
        m_resolvedSitePaths[site.id] = folder;
    }
    if (inspection.driver) {
        drivers[folder] = *inspection.driver;
    } else {
        drivers.erase(folder);
    }

    const QString parent = canonicalPath(parentPath(folder));
    if (inspection.isProject && !lastPathComponent(folder).startsWith(QLatin1Char('.')) &&
        m_registry.parkedDirectories.contains(parent) && m_projectPathsByFolder) {
        (*m_projectPathsByFolder)[parent].insert(folder);
    }
}

Site SiteManager::proxyRecord(const QString &name, const QString &url, const QUuid &id) const
{
    Site record =
        newSite(name.trimmed(), m_context.root.proxySiteFolder(id), SiteKind::proxy, availablePort());
    record.id = id;
    record.proxyTarget = url;
    validate(record);
    return record;
}

Site SiteManager::linkProxy(const QString &name, const QString &target)
{
    coexistenceGuard();
    const QString url = m_context.serving.proxyTargetURL(target);
    const QUuid id = QUuid::createUuid();
    KIVPaths::ensureDirectory(m_context.root.proxySiteFolder(id));
    try {
        const Site record = proxyRecord(name, url, id);
        settlePendingSave();
        StateRollback rollback(m_registry.sites);
        m_registry.sites.push_back(record);
        save();
        rollback.commit();
        Q_EMIT changed();
        Q_EMIT runningSitesChanged();
        return record;
    } catch (...) {
        removeProxyFolder(m_context.root, id);
        throw;
    }
}

QCoro::Task<Site> SiteManager::linkProxyInBackground(QString name, QString target)
{
    coexistenceGuard();
    const QString url = m_context.serving.proxyTargetURL(target);
    // Settled before the free port is chosen: a removal that fails to save gives its port back.
    settleFinishedSave();
    const QUuid id = QUuid::createUuid();
    const DataRoot root = m_context.root;
    KIVPaths::ensureDirectory(root.proxySiteFolder(id));
    Site record;
    try {
        record = proxyRecord(name, url, id);
        requireSavable();
    } catch (...) {
        removeProxyFolder(root, id);
        throw;
    }
    m_registry.sites.push_back(record);
    // Every later change is undone before this one, so the new record is found
    // again by its identifier.
    auto undo = [this, id] {
        std::erase_if(m_registry.sites, [&id](const Site &site) { return site.id == id; });
    };
    try {
        const bool saved = co_await saveInBackground(std::move(undo));
        if (saved) {
            Q_EMIT changed();
            Q_EMIT runningSitesChanged();
        }
    } catch (...) {
        removeProxyFolder(root, id);
        throw;
    }
    co_return record;
}

std::int64_t SiteManager::availablePort() const
{
    std::set<std::int64_t> used;
    for (const Site &site : m_registry.sites) {
        used.insert(site.port);
        used.insert(site.httpsPort.value_or(0));
    }
    const SitePortRanges &ranges = m_context.ports;
    for (std::int64_t port = ranges.firstHTTP; port <= ranges.lastHTTP; ++port) {
        if (!used.contains(port) && SitePort::isAvailable(port)) {
            return port;
        }
    }
    throw KIVError(QStringLiteral("No free site port is available between %1 and %2.")
                       .arg(ranges.firstHTTP)
                       .arg(ranges.lastHTTP));
}

} // namespace kiv
