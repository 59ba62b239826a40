#include "ManagedRuntimeKit.h"

#include <QDir>
#include <QFile>

#include "core/foundation/SyncWait.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/BunPackageFixture.h"

namespace kiv::test {

ManagedRuntimeKit::ManagedRuntimeKit()
    : m_origin(m_served.path(), {LoopbackPackageOrigin::primaryHost})
{}

QString ManagedRuntimeKit::phpVersion()
{
    return PHPPackageFixture::debianPHPVersion();
}

QString ManagedRuntimeKit::installBun(const QString &root)
{
    const BunPackageFixture::RealBun bun = BunPackageFixture::realBun();
    const PrebuiltBunDownload::Package package =
        BunPackageFixture::describe(bun.tree, bun.archiveFile, bun.version).package;
    const QString served = m_served.filePath(package.archive.path);
    QDir().mkpath(QFileInfo(served).path());
    QFile::copy(bun.archiveFile, served);
    m_origin.publish(QStringLiteral("bun/manifest.json"),
                     m_key.envelope(BunPackageFixture::payload(BunPackageFixture::manifest({package}))));
    const RuntimeInstallation installed = syncWait(PrebuiltBunDownload::install(
        bun.version, root, package.id, {.origin = m_origin.origin(), .publicKey = m_key.publicKey()},
        m_origin.sessionConfiguration(), {}, CancellationToken()));
    return installed.executablePath;
}

QString ManagedRuntimeKit::installPHP(const QString &root)
{
    const PHPPackageFixture::Built built =
        PHPPackageFixture::build(phpVersion(), PHPPackageFixture::completeTree());
    PHPPackageFixture::publish(m_origin, m_key, {built});
    const ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = m_origin.origin(), .publicKey = m_key.publicKey()},
        .sessionConfiguration = m_origin.sessionConfiguration(),
        .localSelection = std::nullopt,
    };
    const ManagedPHPCatalog::Package package{.version = phpVersion(),
                                             .architecture = ManagedPHPCatalog::architecture(),
                                             .publishedPackageID = std::nullopt};
    return syncWait(ManagedPHPInstaller::install(package, root, {}, sources, CancellationToken()))
        .executablePath;
}

RuntimeDownloadSources ManagedRuntimeKit::publishPHP(QString *publishedPackageID)
{
    const PHPPackageFixture::Built built =
        PHPPackageFixture::build(phpVersion(), PHPPackageFixture::completeTree());
    PHPPackageFixture::publish(m_origin, m_key, {built});
    if (publishedPackageID) {
        *publishedPackageID = built.package.id;
    }
    RuntimeDownloadSources sources;
    sources.php = {.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    sources.session = m_origin.sessionConfiguration();
    return sources;
}

ManagedRuntimePackages::BunCheck ManagedRuntimeKit::bunCheck() const
{
    return ManagedRuntimePackages::bunCheck({.origin = m_origin.origin(), .publicKey = m_key.publicKey()});
}

} // namespace kiv::test
