#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/php/ManagedPHPDownload.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// The PHP builds this machine can install, from the two signed PHP catalogues (stable and
/// preview), as the runtime pages, the PHP update commands and the installer use them. No state.
namespace ManagedPHPCatalog {

/// One installable build.
struct Package
{
    QString version;      ///< as the catalogue writes it
    QString architecture; ///< as the static-PHP project names processors: "x86_64" or "aarch64"
    std::optional<QString> publishedPackageID; ///< the signed catalogue package it was made from

    /// The release the runtime pages show for this build, with every flag false.
    RuntimeRelease release() const;

    friend bool operator==(const Package &, const Package &) = default;
};

/// The static-PHP project's name of this machine's processor: "x86_64", or "aarch64" for arm64.
QString architecture();

/// The static-PHP project's build folder: "https://<download host>/v3/php-bin/common/".
QUrl baseURL(const ManagedPHPDownload::Hosts &hosts);

/// Fetches both catalogues at once and returns the builds of both that this machine can run,
/// newest first (of a version in both, the stable entry first). A preview catalogue that fails is
/// left out; a failure of the stable catalogue is the result. With a local selection nothing is
/// fetched (the stable catalogue's refusal is the result).
QCoro::Task<std::vector<Package>> fetch(PrebuiltPHPDownload::Configuration configuration,
                                        std::optional<NetworkSessionConfiguration> sessionConfiguration,
                                        std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                        CancellationToken cancel);

/// One release per release line, newest line first: the newest stable build of the line, or its
/// newest preview when it has no stable build.
std::vector<RuntimeRelease> latestReleases(const std::vector<Package> &packages);

/// Whether `identifier` names the managed build of `version` for this machine
/// ("staticphp-<version>-<architecture>") and the version is 8.2 or later.
bool validIdentifier(const QString &identifier, const QString &version);

} // namespace ManagedPHPCatalog
} // namespace kiv
