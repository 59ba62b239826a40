#pragma once

#include <optional>

#include <QString>
#include <QUrl>

#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

/// Where the runtime manager downloads from: the signed PHP and Bun catalogues, the Node.js
/// distribution and release schedule, and Composer's version list, installer and its digest.
/// Built from the program entry's package sources; tests point all of them at loopback.
struct RuntimeDownloadSources
{
    QUrl nodeDistribution;  ///< https origin of "/dist/index.json" and "/dist/v<version>/..."
    QUrl nodeSchedule;      ///< https origin of "/nodejs/Release/main/schedule.json"
    QUrl composerDownload;  ///< https origin of "/versions" and "/installer"
    QUrl composerSignature; ///< https origin of "/installer.sig"
    PrebuiltPHPDownload::Configuration php;
    PrebuiltBunDownload::Configuration bun;
    std::optional<NetworkSessionConfiguration> session; ///< none: the system's trust store

    /// The hosts and key of `sources`, downloaded through `session`.
    static RuntimeDownloadSources from(const PackageSources &sources,
                                       std::optional<NetworkSessionConfiguration> session);

    /// The Node.js files of this machine in the release index ("linux-x64", "linux-arm64").
    static QString nodePlatform();
    /// "node-v<version>-<nodePlatform>.tar.gz".
    static QString nodeArchiveName(const QString &version);

    QUrl nodeIndexURL() const;
    QUrl nodeScheduleURL() const;
    /// "/dist/v<version>/<file>" on the distribution host.
    QUrl nodeReleaseFileURL(const QString &version, const QString &file) const;
    QUrl composerVersionsURL() const;
    QUrl composerInstallerURL() const;
    QUrl composerInstallerSignatureURL() const;
};

} // namespace kiv
