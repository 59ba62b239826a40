#pragma once

#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/sites/SiteServingRules.h"

namespace kiv {

class SiteManager;
struct ProjectManifest;
struct Site;

/// Taking a project manifest into the site registry: the review of an import against every other
/// site, the import itself, and the reading of a folder's manifest when it is linked. Runs on the
/// main thread, where the registry lives.
namespace ProjectManifestImport {

/// The site as importing `manifest` into `site` would save it, network settings included. Throws
/// KIVError when `site` no longer equals the registered one, when the manifest does not apply,
/// and when the requested names or ports collide with other sites or other programs.
Site reviewedSite(const SiteManager &sites, const ProjectManifest &manifest, const Site &site);

/// Reads the manifest at `path` and returns it once it has passed the review for `site`.
ProjectManifest preview(const SiteManager &sites, const Site &site, const QString &path);

/// Saves the import of `manifest` into the site the user reviewed as `reviewed`. Refuses
/// (KIVError) when the registered site changed since, when the review fails again, and when the
/// import would turn HTTPS on, rename an HTTPS site or move its HTTPS port: those need their
/// certificate prepared first. The refusals are thrown at once; the save is written in the
/// background and the task finishes once it is durable (throwing the write's error, with the
/// site's previous record put back, when it fails).
QCoro::Task<> apply(SiteManager &sites, const ProjectManifest &manifest, const Site &reviewed);

/// What linking takes from the manifest of the project `folder` into `record`: everything but
/// the network settings. None when the folder has no manifest. Throws KIVError when the
/// manifest cannot be read or applied.
std::optional<LinkedProjectManifest> linked(const QString &folder, const Site &record);

} // namespace ProjectManifestImport
} // namespace kiv
