#include "core/runtimes/RuntimeDownloadSources.h"

#include "core/packages/trust/PackageOrigin.h"
#include "platform/host/HostPlatform.h"

namespace kiv {

RuntimeDownloadSources RuntimeDownloadSources::from(const PackageSources &sources,
                                                    std::optional<NetworkSessionConfiguration> session)
{
    return {
        .nodeDistribution = sources.nodeDistribution,
        .nodeSchedule = sources.nodeSchedule,
        .composerDownload = sources.composerDownload,
        .composerSignature = sources.composerSignature,
        .php = sources.signedPackages.as<PrebuiltPHPDownload::Configuration>(),
        .bun = sources.signedPackages.as<PrebuiltBunDownload::Configuration>(),
        .session = std::move(session),
    };
}

QString RuntimeDownloadSources::nodePlatform()
{
    // Node.js names its Linux builds after its own processor words: x64 and arm64.
    const QString &architecture = HostPlatform::current().architecture;
    return QStringLiteral("linux-") + (architecture == u"x86_64" ? QStringLiteral("x64") : architecture);
}

QString RuntimeDownloadSources::nodeArchiveName(const QString &version)
{
    return QStringLiteral("node-v") + version + u'-' + nodePlatform() + QStringLiteral(".tar.gz");
}

QUrl RuntimeDownloadSources::nodeIndexURL() const
{
    return PackageOrigin::appending(nodeDistribution, QStringLiteral("dist/index.json"));
}

QUrl RuntimeDownloadSources::nodeScheduleURL() const
{
    return PackageOrigin::appending(nodeSchedule, QStringLiteral("nodejs/Release/main/schedule.json"));
}

QUrl RuntimeDownloadSources::nodeReleaseFileURL(const QString &version, const QString &file) const
{
    return PackageOrigin::appending(nodeDistribution, QStringLiteral("dist/v") + version + u'/' + file);
}

QUrl RuntimeDownloadSources::composerVersionsURL() const
{
    return PackageOrigin::appending(composerDownload, QStringLiteral("versions"));
}

QUrl RuntimeDownloadSources::composerInstallerURL() const
{
    return PackageOrigin::appending(composerDownload, QStringLiteral("installer"));
}

QUrl RuntimeDownloadSources::composerInstallerSignatureURL() const
{
    return PackageOrigin::appending(composerSignature, QStringLiteral("installer.sig"));
}

} // namespace kiv
