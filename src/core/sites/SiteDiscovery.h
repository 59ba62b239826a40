#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/sites/Site.h"

namespace kiv {

class CancellationToken;

/// Host-name rules, project inspection, framework detection and the scan of parked folders.
/// Keeps no state; every function may run on any thread. Folders are absolute paths.
namespace SiteDiscovery {

/// What a folder would become as a site.
struct Inspection
{
    std::optional<SiteDriver> driver;
    SiteKind kind = SiteKind::staticSite;
    bool isProject = false;
    /// Why the project's custom driver file was refused; none otherwise.
    std::optional<QString> configurationError;

    friend bool operator==(const Inspection &, const Inspection &) = default;
};

/// One project found in a parked folder.
struct ParkedProject
{
    /// The project folder, canonical.
    QString directory;
    Inspection inspection;

    friend bool operator==(const ParkedProject &, const ParkedProject &) = default;
};

/// What a scan needs to know of a linked site. The list is copied on the main thread for a scan
/// on a pool thread, so it holds only this, not whole sites.
struct LinkedFolder
{
    QUuid id;
    QString path;
    SiteKind kind = SiteKind::staticSite;
};

/// The result of one scan of the parked folders.
struct WorkspaceSnapshot
{
    /// Parked folders in order, within a folder in file-name order.
    std::vector<ParkedProject> projects;
    /// Parked folder to the canonical paths of its projects; present for every parked folder.
    std::map<QString, std::set<QString>> pathsByFolder;
    /// Canonical folder path to its detected driver; folders without one have no entry.
    std::map<QString, SiteDriver> driversByPath;
    /// Each linked site's canonical path where it differs from the site's `path`.
    std::map<QUuid, QString> resolvedSitePaths;
    /// Each linked site's `path` as it was when the scan began.
    std::map<QUuid, QString> sourceSitePaths;
    /// Every parked folder and the parent of each.
    std::set<QString> watchedDirectories;
    /// One line per parked folder whose listing failed.
    QStringList warnings;
    /// The linked sites the scan was given, in their order, when the caller kept them there.
    std::vector<LinkedFolder> sites;
};

/// The normal form of a host name: NFC, lower case, ASCII labels of letters, digits and inner
/// hyphens, at most 253 bytes. `allowLocal` admits "localhost" and "127.0.0.1" as they are
/// (unless `requireTest`); `requireTest` demands the ".test" ending. Throws KIVError.
QString normalizedHost(const QString &name, bool allowLocal, bool requireTest);
/// True when the name is accepted and already in normal form.
bool validHost(const QString &name, bool allowLocal);
/// The site with `localHost` and `aliases` in normal form, aliases equal to the preferred host
/// name or to an earlier alias dropped. Throws KIVError (also for more than 50 aliases).
Site normalizedHostnames(const Site &site);
/// A DNS label made from a display name (may be empty).
QString hostnameLabel(const QString &name);
/// A lower-case ASCII slug of letters, digits and hyphens, at most 50 characters (may be empty).
QString slug(const QString &name);

/// The project marker files, in the order they are tested.
const QStringList &projectMarkers();
bool looksLikeProject(const QString &folder);
SiteKind kind(const QString &folder);
/// The "scripts" of the folder's "package.json" when they are all text; empty otherwise.
std::map<QString, QString> nodeScripts(const QString &folder);
Inspection inspect(const QString &folder);

/// The framework a project folder holds and how to serve it; none when not recognised. The
/// project's custom driver file decides alone when it exists. Never throws.
std::optional<SiteDriver> driver(const QString &folder);
/// True when the folder holds a phpMyAdmin installation.
bool isPHPMyAdmin(const QString &folder);

std::vector<LinkedFolder> linkedFolders(const std::vector<Site> &sites);

/// Lists the immediate subfolders of every parked folder (canonical paths) and inspects them,
/// and works out every linked site's canonical path and driver. Throws CancellationError only.
WorkspaceSnapshot workspaceSnapshot(const QStringList &parkedDirectories,
                                    const std::vector<LinkedFolder> &sites, const CancellationToken &cancel);

} // namespace SiteDiscovery
} // namespace kiv
