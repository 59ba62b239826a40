#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>

#include "core/projects/ProjectManifestChange.h"
#include "core/projects/ProjectNetworkConfiguration.h"
#include "core/projects/ProjectServiceSpecification.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv {

struct Site;

/// A project's portable site settings as its folder's manifest file holds them: name and group,
/// runtime pins, how it is served, the services and environment entries it declares, and its
/// optional network preferences. The file travels with the project's source, so it is read with
/// strict limits and refused, never repaired. A plain value.
struct ProjectManifest
{
    /// The manifest's file name, and the name the sibling product gives the same file.
    static inline const QString filename = QStringLiteral("kiv.json");
    static inline const QString legacyFilename = QStringLiteral("marlo.json");
    /// The most bytes a manifest file may hold; the terminal's pin reader keeps the same limit.
    static constexpr std::int64_t largestFile = std::int64_t(front::SharedFileLimits::projectManifest);

    std::int64_t schemaVersion = 1;
    QString name;
    std::optional<QString> phpVersion;
    std::optional<QString> nodeVersion;
    std::optional<QString> group;
    std::optional<QString> customDocumentRoot;
    QString frontController = QStringLiteral("index.php");
    QString nodeScript = QStringLiteral("dev");
    bool spaFallback = false;
    std::map<QString, QString> responseHeaders;
    bool directoryListing = false;
    std::vector<ProjectServiceSpecification> services;
    std::map<QString, QString> environment;
    std::optional<ProjectNetworkConfiguration> network;

    /// The manifest file of the project `folder`: "kiv.json" when the folder holds it, else
    /// "marlo.json" when it holds that, else the "kiv.json" path, where a new file goes.
    static QString file(const QString &folder);
    /// Reads and validates the manifest at `path`. A link, a file of another kind or a file over
    /// the size limit, bytes that are no JSON object, unsupported keys and every broken rule are
    /// refused with KIVError; a missing or unreadable file throws the platform's error. The file
    /// is never changed.
    static ProjectManifest read(const QString &path);
    /// Validates, then replaces the file at `path` atomically with the sorted, pretty-printed
    /// text and one final line feed. Refuses (KIVError) to replace anything but a regular file;
    /// failures of the file layer pass on as the platform's errors.
    void write(const QString &path) const;
    /// Refuses (KIVError) an export to `path` when its folder may not be a project folder
    /// (`ProjectFolderPolicy`, judged where its links lead now), so a project folder turned into
    /// a link to `~/.ssh` is not written through.
    static void checkExportFolder(const QString &path);
    /// `checkExportFolder`, then `write`.
    void exportTo(const QString &path) const;
    /// Throws KIVError with the first rule the manifest breaks.
    void validate() const;
    /// The file's bytes as `write` puts them.
    QByteArray encoded() const;

    /// A manifest made from a site with the given declarations, at the lowest schema version its
    /// content needs.
    static ProjectManifest fromSite(const Site &site, std::vector<ProjectServiceSpecification> services,
                                    std::map<QString, QString> environment, bool includeNetworkSettings);
    /// This manifest's declarations with everything else taken from the site. Without a choice
    /// the network block is written when the manifest has one now.
    ProjectManifest updatingSite(const Site &site, std::optional<bool> includeNetworkSettings) const;
    /// The site with this manifest's settings; the network block only when asked for. Throws
    /// KIVError, also for a document root outside the project or not an existing folder.
    Site applying(const Site &site, bool includeNetworkSettings) const;
    /// The rows in which the site differs from this manifest, in a fixed order.
    std::vector<ProjectManifestChange> changes(const Site &site) const;

    friend bool operator==(const ProjectManifest &, const ProjectManifest &) = default;
};

/// The keys the file holds: always schemaVersion, name, frontController, nodeScript,
/// spaFallback, services and environment; the optional ones when present; responseHeaders and
/// directoryListing from schema version 2 on.
void to_json(nlohmann::json &json, const ProjectManifest &manifest);
/// Decodes a manifest object (ProjectDecodingError for a missing or mistyped value) and
/// validates it (KIVError). Unsupported top-level keys are the file reader's to refuse.
void from_json(const nlohmann::json &json, ProjectManifest &manifest);

} // namespace kiv
