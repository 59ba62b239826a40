#include "core/runtimes/RuntimeDownloadSources.h"

#include "core/packages/trust/PackageOrigin.h"
#include "platform/host/HostPlatform.h"

#include "BuildSettings.h"

namespace kiv {

namespace {

QUrl httpsOrigin(const char *host)
{
    return QUrl(QStringLiteral("https://") + QString::fromUtf8(host) + u'/');
}

} // namespace

RuntimeDownloadSources RuntimeDownloadSources::production()
{
    return {
        .nodeDistribution = httpsOrigin(BuildSettings::nodeDistributionHost),
        .nodeSchedule = httpsOrigin(BuildSettings::nodeScheduleHost),
        .composerDownload = httpsOrigin(BuildSettings::composerDownloadHost),
        .composerSignature = httpsOrigin(BuildSettings::composerSignatureHost),
        .php = PrebuiltPHPDownload::Configuration::production(),
        .bun = PrebuiltBunDownload::Configuration::production(),
        .session = std::nullopt,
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
