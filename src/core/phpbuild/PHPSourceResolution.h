#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"
#include "core/phpbuild/PHPBuildDownload.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Where a PHP source archive came from; kept with every release as
/// `licenses/kiv-php-source.json`.
struct SourceIdentity
{
    QString version;
    QString channel; ///< "stable" or "preview"
    QString url;
    QString sha256;
    QString metadataURL;

    friend bool operator==(const SourceIdentity &, const SourceIdentity &) = default;
};
void to_json(nlohmann::json &json, const SourceIdentity &identity);
void from_json(const nlohmann::json &json, SourceIdentity &identity);

/// The unpacked official source of one version with the environment to compile it.
struct PHPSourceKit
{
    QString directory; ///< `<directory>/php-<version>`
    EnvironmentMap environment;
    QString sdkPath;
    SourceIdentity sourceIdentity;
};

/// Resolves, downloads, verifies and unpacks the official PHP source of a version.
namespace PHPSourceResolution {

/// The identity of `version` from the PHP project's release metadata (stable versions) or its
/// pre-release page (previews), fetched from the website host only.
QCoro::Task<SourceIdentity> officialSource(QString version, PHPBuildDownloads downloads,
                                           CancellationToken cancel);

/// The identity of a preview found in the pre-release page `html`; no network access.
SourceIdentity previewSource(const QString &version, const QString &html, const PHPBuildHosts &hosts);

/// Checks that `runtime` is a supported, 64-bit, non-thread-safe, non-debug PHP whose version the
/// policy accepts, then resolves, downloads and unpacks the source of `runtime.version` into
/// `directory` and checks the tree.
QCoro::Task<PHPSourceKit> source(RuntimeInstallation runtime, QString directory, PHPBuildDownloads downloads,
                                 TrustedExtraction::BaselinePolicy policy, QString compilerLauncher,
                                 BuildProgress progress, CancellationToken cancel);

} // namespace PHPSourceResolution
} // namespace kiv
