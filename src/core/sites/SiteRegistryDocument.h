#pragma once

#include <set>
#include <vector>

#include <QByteArray>
#include <QStringList>

#include "core/foundation/UnknownMembers.h"
#include "core/sites/Site.h"

namespace kiv {

/// The content of `sites.json`: sites, parked folders (canonical paths here, `file:///path/`
/// URLs in the file), excluded folders, folders whose sites do not start automatically, and
/// whether the default projects folder was set up. Read and written record by record, so that a
/// registry of thousands of sites never exists a second time in memory as a JSON document.
struct SiteRegistryDocument
{
    std::vector<Site> sites;
    QStringList parkedDirectories;
    std::set<QString> excludedPaths;
    std::set<QString> automaticStartupDisabledFolders;
    bool defaultProjectFolderConfigured = false;
    /// The file's members this version does not know (its `formatVersion` among them), written
    /// back by every save.
    UnknownMembers unknownMembers;
    /// The file says a newer version of KIV wrote it (`formatVersion` above `formatVersion`): it
    /// can be read, but a save would drop what this version cannot know, so none is allowed.
    bool isFromNewerVersion = false;

    /// The format this version reads and writes. Files without `formatVersion` are of this one.
    static constexpr int formatVersion = 1;

    /// Writes the file whole and atomically in the stored-JSON form. Throws the platform's error,
    /// and KIVError for a file larger than the terminal commands read (the old file stays).
    void write(const QString &path) const;
    /// `sites` and `parkedDirectories` are required; the other keys default when absent, and keys
    /// it does not know are kept; of a key written twice the last one counts. Folder paths come
    /// back as written (not canonical). Throws KIVError.
    static SiteRegistryDocument decode(const QByteArray &bytes);

    friend bool operator==(const SiteRegistryDocument &, const SiteRegistryDocument &) = default;
};

} // namespace kiv
