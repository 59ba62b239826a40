// The whole Bun road with a real Bun: the npm registry's Linux build, packed as a KIV package,
// signed with the test key and served by the loopback package host.
#include "core/packages/bun/PrebuiltBunDownload.h"

#include <sys/stat.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/runtimes/BunRuntimeCommand.h"
#include "fixtures/BunPackageFixture.h"
#include "fixtures/LoopbackPackageOrigin.h"
#include "fixtures/TestSigningKey.h"
#include "support/TestEnvironment.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace PrebuiltBunDownload;
namespace Fixture = test::BunPackageFixture;

const QString ok = QStringLiteral("ok");
const QString installedFilesDiffer =
    QStringLiteral("Bun's installed files differ from the signed receipt. Nothing was executed.");

using test::outcome;

int modeOf(const QString &path)
{
    struct stat status
    {};
    lstat(QFile::encodeName(path).constData(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
            m_bun = Fixture::realBun();
        } catch (const Fixture::RealBunUnavailable &error) {
            FAIL() << error.what();
        }
        m_package = Fixture::describe(m_bun.tree, m_bun.archiveFile, m_bun.version).package;
        const QString served = m_served.filePath(m_package.archive.path);
        QDir().mkpath(QFileInfo(served).path());
        ASSERT_TRUE(QFile::copy(m_bun.archiveFile, served));
        m_origin.publish(QStringLiteral("bun/manifest.json"),
                         m_key.envelope(Fixture::payload(Fixture::manifest({m_package}))));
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
    QString checking() const
    {
        return outcome([&] { (void)installed(program(), m_root.path(), configuration()); });
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
    Fixture::RealBun m_bun;
    Package m_package;
};

TEST_F(RealBunInstall, InstallsFromTheSignedCatalogueAndPassesTheInstalledCheck)
{
    const RuntimeInstallation installation = installNow();
    EXPECT_EQ(installation.executablePath, program());
    EXPECT_EQ(installation.version, Fixture::realBunVersion);
    EXPECT_EQ(QDir(m_root.filePath(QStringLiteral("runtimes/bun")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{Fixture::realBunVersion});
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
    EXPECT_EQ(result.stdout.trimmed(), Fixture::realBunVersion);
}

TEST_F(RealBunInstall, RefusesEveryChangeBeforeBunRuns)
{
    installNow();
    ASSERT_EQ(checking(), ok);
    const std::size_t requests = m_origin.requests().size();
    const QString receipt = versionFolder() + QStringLiteral("/receipt.json");
    const QByteArray receiptBytes = contentOf(receipt);
    const QString readme = versionFolder() + QStringLiteral("/licenses/README.md");
    const QByteArray readmeBytes = contentOf(readme);
    const QString added = versionFolder() + QStringLiteral("/bin/.bun-cache");

    struct Case
    {
        const char *label;
        std::function<void()> change;
        std::function<void()> undo;
        QString failure;
    };
    const Case cases[] = {
        {"one byte appended to the program",
         [&] {
             QFile file(program());
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("\0", 1);
         },
         [&] {
             ASSERT_TRUE(QFile::resize(program(), QFileInfo(m_bun.tree + QStringLiteral("/bin/bun")).size()));
         },
         installedFilesDiffer},
        {"the receipt naming another package",
         [&] {
             nlohmann::json edited = nlohmann::json::parse(receiptBytes.toStdString());
             edited["packageID"] = "bun-canary";
             test::writeFile(receipt, QByteArray::fromStdString(edited.dump()), 0600);
         },
         [&] { test::writeFile(receipt, receiptBytes, 0600); }, installedFilesDiffer},
        {"the receipt's catalogue edited",
         [&] {
             // The signed catalogue with a lower minimum system, under the original signature.
             Package widened = m_package;
             widened.minimumMacOS = QStringLiteral("2.0");
             const QByteArray forged =
                 test::TestSigningKey::envelope(Fixture::payload(Fixture::manifest({widened})),
                                                m_key.sign(Fixture::payload(Fixture::manifest({m_package}))));
             const Receipt edited{.packageID = m_package.id, .signedManifest = forged};
             test::writeFile(receipt, QByteArray::fromStdString(nlohmann::json(edited).dump()), 0600);
         },
         [&] { test::writeFile(receipt, receiptBytes, 0600); },
         QStringLiteral("KIV's Bun catalog signature could not be verified. Nothing was installed.")},
        {"a file added", [&] { test::writeFile(added, "cache", 0600); }, [&] { QFile::remove(added); },
         installedFilesDiffer},
        {"a file removed", [&] { QFile::remove(readme); },
         [&] { test::writeFile(readme, readmeBytes, 0644); }, installedFilesDiffer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        EXPECT_EQ(checking(), c.failure);
        // An install of the same version proves the folder the same way and keeps it as it is.
        EXPECT_EQ(outcome([&] { (void)installNow(); }), c.failure);
        c.undo();
        EXPECT_EQ(checking(), ok);
    }
    EXPECT_EQ(m_origin.requests().size(), requests);
}

} // namespace
} // namespace kiv
