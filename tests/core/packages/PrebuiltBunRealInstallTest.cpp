// The whole Bun road with a real Bun: the npm registry's Linux build, packed as a KIV package,
// signed with the test key and served by the loopback package host.
#include "core/packages/bun/PrebuiltBunDownload.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/software/BunRuntimeCommand.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltBunRealInstallTests {

using namespace PrebuiltBunDownload;
namespace BunFixture = test::BunPackageFixture;

int modeOf(const QString &path)
{
    struct stat status = {};
    lstat(QFile::encodeName(path).constData(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

class RealBunInstall : public testing::Test
{
protected:
    RealBunInstall()
        : m_origin(m_served.path())
    {}

    void SetUp() override
    {
        try {
            m_bun = BunFixture::realBun();
        } catch (const BunFixture::RealBunUnavailable &error) {
            FAIL() << error.what();
        }
        m_package = BunFixture::describe(m_bun.tree, m_bun.archiveFile, m_bun.version).package;
        const QString served = m_served.filePath(m_package.archive.path);
        QDir().mkpath(QFileInfo(served).path());
        ASSERT_TRUE(QFile::copy(m_bun.archiveFile, served));
        m_origin.publish(QStringLiteral("bun/manifest.json"),
                         m_key.envelope(BunFixture::payload(BunFixture::manifest({m_package}))));
    }

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    RuntimeInstallation installNow()
    {
        return syncWait(install(m_bun.version, m_root.path(), m_package.id, configuration(),
                                m_origin.sessionConfiguration(), {}, CancellationToken()));
    }
    QString versionFolder() const { return m_root.filePath(QStringLiteral("runtimes/bun/") + m_bun.version); }
    QString program() const { return versionFolder() + QStringLiteral("/bin/bun"); }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
    BunFixture::RealBun m_bun;
    Package m_package;
};

TEST_F(RealBunInstall, InstallsFromTheSignedCatalogueAndPassesTheInstalledCheck)
{
    const RuntimeInstallation installation = installNow();
    EXPECT_EQ(installation.executablePath, program());
    EXPECT_EQ(installation.version, BunFixture::realBunVersion);
    EXPECT_EQ(QDir(m_root.filePath(QStringLiteral("runtimes/bun")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{BunFixture::realBunVersion});
    EXPECT_EQ(modeOf(versionFolder() + QStringLiteral("/receipt.json")), 0600);
    EXPECT_EQ(modeOf(program()), 0755);

    const Installed proven = installed(program(), m_root.path(), configuration());
    EXPECT_EQ(proven.package, m_package);
    EXPECT_EQ(proven.directory, versionFolder());

    // Proven, so it may run: the real program reports its version.
    ProcessRunner::Request request{
        .executable = program(),
        .arguments = {QStringLiteral("--version")},
        .environment = {{QStringLiteral("BUN_DISABLE_UPGRADE_CHECK"), QStringLiteral("1")}},
        .removingEnvironment = BunRuntimeCommand::probeRemovingEnvironment(),
        .timeout = 15,
        .outputLimit = 10'000,
    };
    const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), CancellationToken()));
    result.requireSuccess();
    EXPECT_EQ(result.stdout.trimmed(), BunFixture::realBunVersion);
}

} // namespace PrebuiltBunRealInstallTests
} // namespace
} // namespace kiv
