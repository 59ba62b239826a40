// The parked-folder scan of SiteDiscovery.
#include "core/sites/SiteDiscovery.h"

#include <sys/stat.h>

#include <algorithm>

#include <QFile>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileNameOrder.h"
#include "core/foundation/FolderEntries.h"

namespace kiv::SiteDiscovery {

namespace {

bool isFolderItself(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

void recordDriver(WorkspaceSnapshot &snapshot, const QString &path, const std::optional<SiteDriver> &driver)
{
    if (driver) {
        snapshot.driversByPath[path] = *driver;
    } else {
        snapshot.driversByPath.erase(path);
    }
}

void scanParkedFolder(WorkspaceSnapshot &snapshot, const QString &folder, std::set<QString> &seen,
                      const CancellationToken &cancel)
{
    snapshot.watchedDirectories.insert(folder);
    snapshot.watchedDirectories.insert(parentPath(folder));
    std::set<QString> &members = snapshot.pathsByFolder[folder];

    QStringList names;
    try {
        names = folderEntryNames(folder);
    } catch (const std::exception &) {
        snapshot.warnings.append(QStringLiteral("\u2018") + lastPathComponent(folder) +
                                 QStringLiteral("\u2019 is unavailable. Reconnect its drive or remove it "
                                                "from Parked Folders."));
        return;
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString &name) { return name.startsWith(QLatin1Char('.')); }),
                names.end());
    std::stable_sort(names.begin(), names.end(), FileNameOrder());

    // An entry that is a folder itself (not a link) resolves to the resolved parked folder plus
    // its name, so one resolution serves every entry.
    QString resolvedFolder = canonicalPath(folder);
    if (resolvedFolder == QLatin1String("/")) {
        resolvedFolder.clear();
    }
    for (const QString &name : names) {
        cancel.throwIfCancelled();
        const QString entry = folder + QLatin1Char('/') + name;
        // Links to folders are not projects: only the entry itself counts.
        if (!isFolderItself(entry)) {
            continue;
        }
        const QString resolved = resolvedFolder + QLatin1Char('/') + name;
        const Inspection inspection = inspect(entry);
        seen.insert(resolved);
        recordDriver(snapshot, resolved, inspection.driver);
        if (inspection.isProject) {
            members.insert(resolved);
            snapshot.projects.push_back(ParkedProject{resolved, inspection});
        }
    }
}

} // namespace

std::vector<LinkedFolder> linkedFolders(const std::vector<Site> &sites)
{
    std::vector<LinkedFolder> folders;
    folders.reserve(sites.size());
    for (const Site &site : sites) {
        folders.push_back(LinkedFolder{site.id, site.path, site.kind});
    }
    return folders;
}

WorkspaceSnapshot workspaceSnapshot(const QStringList &parkedDirectories,
                                    const std::vector<LinkedFolder> &sites, const CancellationToken &cancel)
{
    WorkspaceSnapshot snapshot;
    std::set<QString> seen;
    for (const QString &folder : parkedDirectories) {
        cancel.throwIfCancelled();
        scanParkedFolder(snapshot, folder, seen, cancel);
    }
    // The tables are filled once every site has been looked at: the looks' own texts are freed by
    // then, so the entries kept take the memory those left instead of lying between them for as
    // long as the tables last (thousands of sites, kept until the next scan).
    struct Found
    {
        const LinkedFolder *site = nullptr;
        QString resolved;
        bool detected = false;
        std::optional<SiteDriver> driver;
    };
    std::vector<Found> found;
    found.reserve(sites.size());
    for (const LinkedFolder &site : sites) {
        cancel.throwIfCancelled();
        QString resolved = canonicalPath(site.path);
        if (resolved == site.path) {
            // Most paths are canonical already: the site's own text is kept, not a copy per site.
            resolved = site.path;
        }
        const bool detected =
            seen.insert(resolved).second && site.kind != SiteKind::node && site.kind != SiteKind::proxy;
        std::optional<SiteDriver> detectedDriver = detected ? driver(resolved) : std::nullopt;
        found.push_back(Found{&site, std::move(resolved), detected, std::move(detectedDriver)});
    }
    seen.clear();
    // One table at a time: the taker keeps some of them and frees the rest (the drivers too, when
    // they equal those it has), and entries of a table freed between entries kept would leave gaps
    // that never add up to a page the allocator can give back.
    for (const Found &entry : found) {
        if (entry.resolved != entry.site->path) {
            snapshot.resolvedSitePaths[entry.site->id] = entry.resolved;
        }
    }
    for (const Found &entry : found) {
        snapshot.sourceSitePaths[entry.site->id] = entry.site->path;
    }
    for (const Found &entry : found) {
        if (entry.detected) {
            recordDriver(snapshot, entry.resolved, entry.driver);
        }
    }
    return snapshot;
}

} // namespace kiv::SiteDiscovery
