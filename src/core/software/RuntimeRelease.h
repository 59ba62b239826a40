#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// One installable release as the runtime pages offer it. Catalogues create releases with all
/// four flags false; the runtime manager sets them by comparing with what is installed.
struct RuntimeRelease
{
    RuntimeFamily family = RuntimeFamily::php;
    QString version;
    QString label;             ///< shown with the release ("End of life" for an old Node.js line)
    QString installIdentifier; ///< names what to install
    std::optional<QString> publishedPackageID; ///< the signed catalogue package's id
    bool retainsExistingPackage = false;
    bool isInstalled = false;
    bool isUpdate = false;
    bool isNewVersion = false;
    std::optional<QString> updateFromVersion;

    /// The version split at "." with empty pieces dropped, keeping two pieces for PHP ("8.4") and
    /// one for Node.js and Bun ("22"). An empty version gives an empty text.
    static QString releaseLine(RuntimeFamily family, const QString &version);

    /// "<family>-<installIdentifier>", the release's identity.
    QString id() const;
    /// The installed version itself has a newer package build in the catalogue.
    bool isPackageUpdate() const { return isUpdate && updateFromVersion == version; }

    bool isPrerelease() const;
    /// PHP only: "Alpha 1", "Beta 3" or "RC 1"; nothing for Node.js, Bun and stable versions.
    std::optional<QString> prereleaseLabel() const;
    /// Only a Node.js release labelled exactly "End of life".
    bool isEndOfLife() const;

    /// "Installed", "Update", else "Download" for PHP and "Install" for Node.js and Bun.
    QString actionTitle() const;

    /// A copy whose classification is set against the installations: installed when
    /// `exactInstallationIsCurrent`; else an update of the newest managed installation of its
    /// line (unless that is newer, or stable while this is a preview); else a new version when
    /// its line is newer than the family's preferred installation's line.
    RuntimeRelease classified(const std::vector<RuntimeInstallation> &installations,
                              bool exactInstallationIsCurrent) const;

    friend bool operator==(const RuntimeRelease &, const RuntimeRelease &) = default;
};

} // namespace kiv
