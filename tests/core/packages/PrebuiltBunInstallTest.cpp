// The Bun install and the installed check, run against the loopback package host with packages
// built around the Bun stand-in program (small and fast; the real Bun has its own suite).
#include "core/packages/bun/PrebuiltBunDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "fixtures/BunStandInTree.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltBunInstallTests {

using namespace PrebuiltBunDownload;
namespace BunFixture = test::BunPackageFixture;

const QString ok = QStringLiteral("ok");
const QString installedFilesDiffer =
    QStringLiteral("Bun's installed files differ from the signed receipt. Nothing was executed.");
const QString differentIdentity =
    QStringLiteral("An existing Bun version has a different signed identity. It was preserved.");

using test::outcome;

int modeOf(const QString &path)
{
    struct stat status = {};
    lstat(QFile::encodeName(path).constData(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

QCoro::Task<> completed()
{
    co_return;
}

class BunInstall : public testing::Test
{
protected:
    BunInstall()
        : m_origin(m_served.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }

    /// Packs the stand-in tree, after `change` edits it, as `version` and serves its archive.
    Package publishPackage(const QString &version,
                           const std::function<void(const QString &tree)> &change = {})
    {
        const QString tree = m_work.filePath(QStringLiteral("tree-%1-%2").arg(version).arg(++m_packed));
        BunFixture::writeStandInTree(tree);
        if (change) {
            change(tree);
        }
        const BunFixture::BuiltPackage built = BunFixture::pack(
            tree, m_work.filePath(QStringLiteral("%1-%2.tar.gz").arg(version).arg(m_packed)), version);
        serveArchive(built);
        return built.package;
    }
    void serveArchive(const BunFixture::BuiltPackage &built)
    {
        QFile archive(built.archiveFile);
        EXPECT_TRUE(archive.open(QIODevice::ReadOnly));
        m_origin.publish(built.package.archive.path, archive.readAll());
    }
    QByteArray publishCatalogue(std::vector<Package> packages)
    {
        const QByteArray envelope =
            m_key.envelope(BunFixture::payload(BunFixture::manifest(std::move(packages))));
        m_origin.publish(QStringLiteral("bun/manifest.json"), envelope);
        return envelope;
    }

    RuntimeInstallation installNow(const QString &version,
                                   std::optional<QString> expectedPackageID = std::nullopt,
                                   CancellationToken cancel = CancellationToken())
    {
        Progress progress = [this](QString status) {
            m_progress.push_back(std::move(status));
            return completed();
        };
        return syncWait(install(version, m_root.path(), std::move(expectedPackageID), configuration(),
                                m_origin.sessionConfiguration(), std::move(progress), std::move(cancel)));
    }
    QString installing(const QString &version, std::optional<QString> expectedPackageID = std::nullopt,
                       CancellationToken cancel = CancellationToken())
    {
        return outcome([&] { (void)installNow(version, std::move(expectedPackageID), std::move(cancel)); });
    }
    QString checking(const QString &executable, const std::optional<QString> &root,
                     const HostPlatform &host = HostPlatform::current()) const
    {
        return outcome([&] { (void)installed(executable, root, configuration(), host); });
    }

    QString bunFolder() const { return m_root.filePath(QStringLiteral("runtimes/bun")); }
    QString versionFolder(const QString &version) const { return bunFolder() + u'/' + version; }
    QString program(const QString &version) const
    {
        return versionFolder(version) + QStringLiteral("/bin/bun");
    }
    /// Everything in the Bun folder, staging folders included.
    QStringList bunEntries() const
    {
        return QDir(bunFolder())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    int archiveRequests(const Package &package) const
    {
        return m_origin.requestCount(u'/' + package.archive.path);
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    QTemporaryDir m_work;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
    std::vector<QString> m_progress;
    int m_packed = 0;
};

TEST_F(BunInstall, InstallsProvesAndThenReusesTheSignedPackage)
{
    // The probe must remove these, or the stand-in refuses to answer.
    const test::ScopedEnvironmentVariable options("BUN_OPTIONS", QStringLiteral("--smol"));
    const test::ScopedEnvironmentVariable preload("LD_PRELOAD", QString());
    const test::ScopedEnvironmentVariable dyld("DYLD_INSERT_LIBRARIES", QStringLiteral("/tmp/x.dylib"));
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    const QByteArray envelope = publishCatalogue({package});

    const RuntimeInstallation expected{
        .family = RuntimeFamily::bun,
        .version = QStringLiteral("1.2.3"),
        .executablePath = QDir(m_root.path()).filePath(QStringLiteral("runtimes/bun/1.2.3/bin/bun")),
        .source = QStringLiteral("KIV"),
        .isDefault = false,
    };
    EXPECT_EQ(installNow(QStringLiteral("1.2.3"), package.id), expected);
    EXPECT_EQ(m_progress, (std::vector<QString>{QStringLiteral("Checking signed Bun 1.2.3 download…"),
                                                QStringLiteral("Downloading Bun 1.2.3…")}));
    EXPECT_EQ(bunEntries(), QStringList{QStringLiteral("1.2.3")});
    EXPECT_EQ(modeOf(bunFolder()), 0700);
    EXPECT_EQ(modeOf(program(QStringLiteral("1.2.3"))), 0755);
    const QString receiptPath = versionFolder(QStringLiteral("1.2.3")) + QStringLiteral("/receipt.json");
    EXPECT_EQ(modeOf(receiptPath), 0600);
    QFile receiptFile(receiptPath);
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(receiptFile.readAll(), R"({"packageID":")" + package.id.toUtf8() + R"(","signedManifest":")" +
                                         envelope.toBase64() + R"("})");

    const Installed proven = installed(program(QStringLiteral("1.2.3")), m_root.path(), configuration());
    EXPECT_EQ(proven.package, package);
    EXPECT_EQ(proven.directory, versionFolder(QStringLiteral("1.2.3")));

    // Installed and intact: the same answer without the network and without progress.
    const std::size_t requests = m_origin.requests().size();
    m_progress.clear();
    EXPECT_EQ(installNow(QStringLiteral("1.2.3"), package.id), expected);
    EXPECT_EQ(m_origin.requests().size(), requests);
    EXPECT_TRUE(m_progress.empty());
}

TEST_F(BunInstall, RefusesAnInexactVersionBeforeTouchingAnything)
{
    for (const char *version : {"1.2", "v1.2.3", "1.2.3-canary", "1.2.3\n", "../1.2.3"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(installing(QString::fromUtf8(version)),
                  QStringLiteral("Choose an exact stable Bun version."));
    }
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("runtimes"))));
    EXPECT_TRUE(m_origin.requests().empty());
}

TEST_F(BunInstall, PreservesAnExistingFolderOfAnotherIdentity)
{
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    publishCatalogue({package});
    installNow(QStringLiteral("1.2.3"));
    const std::size_t requests = m_origin.requests().size();

    EXPECT_EQ(installing(QStringLiteral("1.2.3"), QStringLiteral("bun-1.2.3-rebuilt")), differentIdentity);
    // A folder whose receipt names a package of another version is not that version.
    ASSERT_TRUE(
        QDir().rename(versionFolder(QStringLiteral("1.2.3")), versionFolder(QStringLiteral("1.2.4"))));
    EXPECT_EQ(installing(QStringLiteral("1.2.4")), differentIdentity);
    EXPECT_EQ(BunFixture::treeDigests(versionFolder(QStringLiteral("1.2.4"))).size(),
              package.files.size() + 1);
    EXPECT_EQ(m_origin.requests().size(), requests);
}

TEST_F(BunInstall, StopsBeforeStagingWhenTheCatalogueOffersSomethingElse)
{
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    const QString other = package.architecture == QLatin1StringView("arm64") ? QStringLiteral("x86_64")
                                                                             : QStringLiteral("arm64");
    Package foreign = BunFixture::package(QStringLiteral("1.2.4"), other);
    publishCatalogue({package, foreign});

    EXPECT_EQ(installing(QStringLiteral("1.2.3"), QStringLiteral("bun-1.2.3-shown-before")),
              QStringLiteral("Bun's package changed after Check for Updates. Refresh and try again."));
    // Listed only for another processor: nothing to select on this computer.
    EXPECT_EQ(installing(QStringLiteral("1.2.4")),
              QStringLiteral("This Bun version is not published for this computer. Choose a supported signed "
                             "download."));
    EXPECT_TRUE(bunEntries().isEmpty());
    EXPECT_EQ(archiveRequests(package), 0);
    EXPECT_EQ(archiveRequests(foreign), 0);
}

TEST_F(BunInstall, RefusesADownloadThatDiffersFromItsSignedChecksum)
{
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    struct Case
    {
        const char *label;
        std::function<void(Package &)> change;
        QString failure;
    };
    const QString checksum =
        QStringLiteral("Bun's download differs from its signed checksum. Nothing was installed.");
    const Case cases[] = {
        {"other digest", [](Package &p) { p.archive.sha256 = QString(64, u'0'); }, checksum},
        {"one byte more signed", [](Package &p) { ++p.archive.size; }, checksum},
        {"one byte less signed", [](Package &p) { --p.archive.size; },
         QStringLiteral("The Bun download exceeds its size limit.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package changed = package;
        c.change(changed);
        publishCatalogue({changed});
        EXPECT_EQ(installing(QStringLiteral("1.2.3")), c.failure);
        EXPECT_TRUE(bunEntries().isEmpty());
    }
}

TEST_F(BunInstall, RefusesAnArchiveThatDiffersFromItsInventory)
{
    struct Case
    {
        const char *label;
        std::function<void(const QString &tree)> changeTree;
        std::function<void(Package &)> changeEntry;
        QString failure;
    };
    const QString unexpected =
        QStringLiteral("Bun's archive contains changed or unexpected files. Nothing was installed.");
    const auto unlisted = [](const char *path) {
        return [path](Package &p) { p.files.erase(QString::fromUtf8(path)); };
    };
    const Case cases[] = {
        {"a stray hidden file",
         [](const QString &tree) { test::writeFile(tree + QStringLiteral("/.stray"), "x"); },
         unlisted(".stray"), unexpected},
        {"a listed file missing",
         {},
         [](Package &p) { p.files.emplace(QStringLiteral("licenses/NOTICE"), QString(64, u'1')); },
         unexpected},
        {"a file with other content",
         {},
         [](Package &p) { p.files[QStringLiteral("licenses/LICENSE.md")] = QString(64, u'2'); },
         unexpected},
        // The shared extraction's refusals name the Bun package, not another kind.
        {"a hard link",
         [](const QString &tree) {
             ASSERT_EQ(link(QFile::encodeName(tree + QStringLiteral("/bin/bun")).constData(),
                            QFile::encodeName(tree + QStringLiteral("/bin/bunx")).constData()),
                       0);
         },
         [](Package &) {},
         QStringLiteral(
             "The Bun package archive contains a hard link, special file, or excessive expanded data.")},
        {"its own top-level receipt, replaced by the written one",
         [](const QString &tree) { test::writeFile(tree + QStringLiteral("/receipt.json"), "{}"); },
         unlisted("receipt.json"), ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package = publishPackage(QStringLiteral("1.2.3"), c.changeTree);
        c.changeEntry(package);
        publishCatalogue({package});
        EXPECT_EQ(installing(QStringLiteral("1.2.3")), c.failure);
        EXPECT_EQ(bunEntries(), c.failure == ok ? QStringList{QStringLiteral("1.2.3")} : QStringList{});
    }
    EXPECT_EQ(checking(program(QStringLiteral("1.2.3")), m_root.path()), ok);
}

TEST_F(BunInstall, RequiresTheProgramToReportItsSignedVersion)
{
    publishCatalogue({publishPackage(QStringLiteral("1.2.3"))});
    const QString wrongReport =
        QStringLiteral("Bun did not report its signed version. Nothing was installed.");
    for (const char *reported : {"v1.2.3", "1.2.30", "1.2.3 (canary)"}) {
        SCOPED_TRACE(reported);
        const test::ScopedEnvironmentVariable version("KIV_STANDIN_BUN_VERSION", QString::fromUtf8(reported));
        EXPECT_EQ(installing(QStringLiteral("1.2.3")), wrongReport);
        EXPECT_TRUE(bunEntries().isEmpty());
    }
    const test::ScopedEnvironmentVariable version("KIV_STANDIN_BUN_VERSION", QStringLiteral("  1.2.3\n"));
    EXPECT_EQ(installing(QStringLiteral("1.2.3")), ok);
}

TEST_F(BunInstall, LeavesNothingBehindWhenCancelledDuringTheDownload)
{
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    publishCatalogue({package});
    m_origin.setFault(u'/' + package.archive.path, {.stallAfter = 100});
    // Cancelled once the archive transfer has begun (or after a generous deadline, which then
    // fails the checks below rather than hanging the test).
    CancellationToken cancel;
    QStringList entriesWhileDownloading;
    QTimer poll;
    QElapsedTimer waited;
    waited.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (archiveRequests(package) > 0 || waited.elapsed() > 20'000) {
            entriesWhileDownloading = bunEntries();
            poll.stop();
            cancel.cancel();
        }
    });
    poll.start(10);
    EXPECT_EQ(installing(QStringLiteral("1.2.3"), std::nullopt, cancel), QStringLiteral("cancelled"));
    EXPECT_EQ(archiveRequests(package), 1);
    ASSERT_EQ(entriesWhileDownloading.size(), 1);
    EXPECT_TRUE(entriesWhileDownloading.constFirst().startsWith(QStringLiteral(".download-")));
    EXPECT_TRUE(bunEntries().isEmpty());
}

TEST_F(BunInstall, InstallsUnderAUmaskThatLetsTheGroupWrite)
{
    publishCatalogue({publishPackage(QStringLiteral("1.2.3"))});
    const mode_t previous = umask(002);
    const QString result = installing(QStringLiteral("1.2.3"));
    umask(previous);
    ASSERT_EQ(result, ok);
    for (const char *relative : {"", "/bin", "/licenses", "/licenses/LICENSE.md", "/bin/bun"}) {
        SCOPED_TRACE(relative);
        EXPECT_EQ(modeOf(versionFolder(QStringLiteral("1.2.3")) + QString::fromUtf8(relative)) & 022, 0);
    }
    EXPECT_EQ(checking(program(QStringLiteral("1.2.3")), m_root.path()), ok);
}

TEST_F(BunInstall, InstalledCheckRefusesEveryChangeToTheVersionFolder)
{
    const Package package = publishPackage(QStringLiteral("1.2.3"));
    publishCatalogue({package});
    installNow(QStringLiteral("1.2.3"));
    const QString folder = versionFolder(QStringLiteral("1.2.3"));
    const QString receipt = folder + QStringLiteral("/receipt.json");
    QFile receiptFile(receipt);
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    const QByteArray receiptBytes = receiptFile.readAll();
    receiptFile.close();

    const auto writeReceipt = [&](const Receipt &content) {
        test::writeFile(receipt, QByteArray::fromStdString(nlohmann::json(content).dump()), 0600);
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Case
    {
        const char *label;
        std::function<void()> change;
        QString failure;
    };
    const Case cases[] = {
        {"a program byte changed",
         [&] {
             QFile file(folder + QStringLiteral("/bin/bun"));
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(file.size() / 2);
             const char byte = file.peek(1).at(0);
             file.write(QByteArray(1, static_cast<char>(byte ^ 0x01)));
         },
         installedFilesDiffer},
        {"one byte appended to the program",
         [&] {
             QFile file(folder + QStringLiteral("/bin/bun"));
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write("\0", 1);
         },
         installedFilesDiffer},
        {"a hidden file added", [&] { test::writeFile(folder + QStringLiteral("/bin/.cache"), "", 0600); },
         installedFilesDiffer},
        {"a file removed", [&] { QFile::remove(folder + QStringLiteral("/licenses/LICENSE.md")); },
         installedFilesDiffer},
        {"the receipt without a catalogue",
         [&] { writeReceipt({.packageID = package.id, .signedManifest = {}}); },
         QStringLiteral("json error")},
        {"the receipt's catalogue re-signed by another key",
         [&] {
             test::TestSigningKey otherKey;
             writeReceipt(
                 {.packageID = package.id,
                  .signedManifest = otherKey.envelope(BunFixture::payload(BunFixture::manifest({package})))});
         },
         QStringLiteral("KIV's Bun catalog signature could not be verified. Nothing was installed.")},
        {"the receipt's catalogue edited under its signature",
         [&] {
             // The signed catalogue with a lower minimum system, under the original signature.
             Package widened = package;
             widened.minimumMacOS = QStringLiteral("2.0");
             writeReceipt({.packageID = package.id,
                           .signedManifest = test::TestSigningKey::envelope(
                               BunFixture::payload(BunFixture::manifest({widened})),
                               m_key.sign(BunFixture::payload(BunFixture::manifest({package}))))});
         },
         QStringLiteral("KIV's Bun catalog signature could not be verified. Nothing was installed.")},
        {"the receipt replaced by a symbolic link",
         [&] {
             test::writeFile(m_work.filePath(QStringLiteral("receipt.json")), receiptBytes, 0600);
             QFile::remove(receipt);
             QFile::link(m_work.filePath(QStringLiteral("receipt.json")), receipt);
         },
         QStringLiteral("Cannot read Bun's owned package file.")},
        {"the receipt naming an unknown package id",
         [&] {
             writeReceipt(
                 {.packageID = QStringLiteral("bun-1.2.3-other"),
                  .signedManifest = m_key.envelope(BunFixture::payload(BunFixture::manifest({package})))});
         },
         installedFilesDiffer},
        {"an expired catalogue in the receipt",
         [&] {
             writeReceipt({.packageID = package.id,
                           .signedManifest = m_key.envelope(BunFixture::payload(
                               BunFixture::manifest({package}, now.addDays(-100), 30 * 86400)))});
         },
         ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        EXPECT_EQ(checking(program(QStringLiteral("1.2.3")), m_root.path()), c.failure);
        // An install of the same version proves the folder the same way and keeps it as it is.
        EXPECT_EQ(installing(QStringLiteral("1.2.3")), c.failure);
        // Put the folder back as the install left it.
        ASSERT_TRUE(QDir(folder).removeRecursively());
        installNow(QStringLiteral("1.2.3"));
        ASSERT_EQ(checking(program(QStringLiteral("1.2.3")), m_root.path()), ok);
    }
}

TEST_F(BunInstall, InstalledCheckKnowsWhereAManagedBunLives)
{
    publishCatalogue({publishPackage(QStringLiteral("1.2.3"))});
    installNow(QStringLiteral("1.2.3"));
    const QString executable = program(QStringLiteral("1.2.3"));
    const QString invalidPath = QStringLiteral("Invalid managed Bun executable path.");
    EXPECT_EQ(checking(executable + QStringLiteral("-canary"), m_root.path()), invalidPath);
    EXPECT_EQ(checking(versionFolder(QStringLiteral("1.2.3")) + QStringLiteral("/bun"), m_root.path()),
              invalidPath);

    // The same folder reached through a linked data root, either way round.
    const QString linkedRoot = m_work.filePath(QStringLiteral("linked-root"));
    ASSERT_TRUE(QFile::link(m_root.path(), linkedRoot));
    const QString resolved =
        QDir(m_root.path()).canonicalPath() + QStringLiteral("/runtimes/bun/1.2.3/bin/bun");
    EXPECT_EQ(checking(resolved, linkedRoot), ok);
    EXPECT_EQ(checking(linkedRoot + QStringLiteral("/runtimes/bun/1.2.3/bin/bun"), linkedRoot), ok);

    // A complete copy elsewhere passes on its own, but not as the data root's Bun.
    const QString elsewhere = m_work.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QDir().rename(versionFolder(QStringLiteral("1.2.3")), elsewhere + QStringLiteral("/1.2.3")));
    const QString copied = elsewhere + QStringLiteral("/1.2.3/bin/bun");
    EXPECT_EQ(checking(copied, std::nullopt), ok);
    EXPECT_EQ(checking(copied, m_root.path()),
              QStringLiteral("Bun's directory is missing or is a symbolic link."));
    QDir().mkpath(versionFolder(QStringLiteral("1.2.3")) + QStringLiteral("/bin"));
    chmod(QFile::encodeName(versionFolder(QStringLiteral("1.2.3"))).constData(), 0700);
    chmod(QFile::encodeName(versionFolder(QStringLiteral("1.2.3")) + "/bin").constData(), 0700);
    EXPECT_EQ(checking(copied, m_root.path()), QStringLiteral("Bun is outside its owned runtime directory."));

    // A system older than the package's minimum, or another processor, cannot run it.
    const HostPlatform &host = HostPlatform::current();
    const HostPlatform older{
        .os = host.os, .architecture = host.architecture, .osVersion = QStringLiteral("2.16")};
    const HostPlatform otherProcessor{.os = host.os,
                                      .architecture = host.architecture == QLatin1StringView("arm64")
                                                          ? QStringLiteral("x86_64")
                                                          : QStringLiteral("arm64"),
                                      .osVersion = host.osVersion};
    EXPECT_EQ(checking(copied, std::nullopt, older), installedFilesDiffer);
    EXPECT_EQ(checking(copied, std::nullopt, otherProcessor), installedFilesDiffer);
}

} // namespace PrebuiltBunInstallTests
} // namespace
} // namespace kiv
