#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/sites/Site.h"

namespace kiv {

/// One site of another local tool that can be imported.
struct SiteMigrationCandidate
{
    /// The name the site will get: the link's name in the tool's Sites folder, or the folder's.
    QString name;
    /// The project folder, canonical.
    QString directory;
    SiteKind kind = SiteKind::staticSite;
    /// The PHP version the folder's ".valetphprc" names.
    std::optional<QString> phpVersion;
    /// "Linked in Ruru / Valet" or "Parked in Ruru / Valet".
    QString source;
    /// Further `.test` names, in normal form, under which the tool serves the same folder.
    QStringList aliases;
    /// The tool's certificate and key for the site; both or neither.
    std::optional<QString> certificate;
    std::optional<QString> privateKey;

    /// Two candidates never share a folder.
    const QString &id() const { return directory; }

    friend bool operator==(const SiteMigrationCandidate &, const SiteMigrationCandidate &) = default;
};

/// What a discovery found.
struct SiteMigrationReport
{
    /// In file-name order of their names.
    std::vector<SiteMigrationCandidate> candidates;
    /// The tool's parked folders, canonical, without duplicates, in the order met.
    QStringList parkedDirectories;
    /// One line per problem, in the order met.
    QStringList warnings;

    friend bool operator==(const SiteMigrationReport &, const SiteMigrationReport &) = default;
};

/// Finding the sites of Ruru and Valet, whose configuration folders share one layout.
namespace SiteMigration {

/// Reads the two tools' configuration under `homeDirectory` (Ruru's folder first, then Valet's)
/// without changing anything. Never throws: every problem becomes a warning or is skipped.
/// Touches no shared state, so it may run on any thread.
SiteMigrationReport discoverRuru(const QString &homeDirectory);

} // namespace SiteMigration
} // namespace kiv
