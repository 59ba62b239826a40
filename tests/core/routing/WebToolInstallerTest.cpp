#include "core/routing/WebToolInstaller.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FixturePrograms.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/packages/trust/SignedCatalogue.h"
#include "core/routing/WebToolVersionMetadata.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "platform/host/HostPlatform.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using test::TarEntry;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray executableBytes(const char *path)
{
    const QByteArray bytes = readAll(QString::fromLocal8Bit(path));
    EXPECT_FALSE(bytes.isEmpty()) << path;
    return bytes;
}

TarEntry program(const QByteArray &name, const QByteArray &content)
{
    return TarEntry{.name = name, .content = content, .mode = 0755};
}

/// The package host on loopback, the verified download and the program check of signed
/// packages, and a fresh data root.
class WebToolInstallerTest : public ::testing::Test
{
protected:
    WebToolInstaller::Context context(WebToolInstaller::ProgramCheck check = {}) const
    {
        if (!check) {
            check = [](const QString &path) {
                ManagedPHPInstaller::validateMachOFile(
                    path, ManagedPHPInstaller::executableArchitecture(HostPlatform::current().architecture),
                    false);
            };
        }
        const QString host = test::LoopbackPackageOrigin::primaryHost;
        WebToolInstaller::Download download = [session = origin.sessionConfiguration(),
                                               host](QUrl url, std::int64_t limit, QString product,
                                                     CancellationToken cancel) {
            RuntimeHTTPDownload::Request request;
            request.url = std::move(url);
            request.limit = limit;
            request.productName = std::move(product);
            request.configuration = session;
            request.acceptsURL = [host](const QUrl &target) {
                return WebToolInstaller::isTrustedURL(target, {host});
            };
            return RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
        };
        return WebToolInstaller::Context{root, download, check, {host}};
    }

    /// Publishes `bytes` and returns the release that pins them.
    WebToolRelease publish(const QString &path, const QByteArray &bytes, const QString &version)
    {
        origin.publish(path, bytes);
        return WebToolRelease{origin.url(path), Sha256::hexDigest(bytes), version};
    }

    std::optional<QString> install(WebTool tool, const WebToolRelease &release,
                                   WebToolInstaller::ProgramCheck check = {}, CancellationToken cancel = {})
    {
        return syncWait(WebToolInstaller::install(tool, release, context(std::move(check)), cancel));
    }

    QString failureOf(WebTool tool, const WebToolRelease &release, WebToolInstaller::ProgramCheck check = {})
    {
        try {
            install(tool, release, std::move(check));
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QStringList leftovers() const
    {
        return QDir(root.bin()).entryList({u".*-*"_s}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    QTemporaryDir folder;
    DataRoot root{folder.path()};
};

TEST_F(WebToolInstallerTest, InstallsCaddyFromASignedPackageWithItsReceipt)
{
    // The pins come from a signed listing, as the build's catalogue delivers them.
    const QByteArray archive = test::gzipTarArchive({program("caddy", executableBytes("/usr/bin/caddy"))});
    const test::TestSigningKey key;
    nlohmann::json pins;
    pins["caddy"] = {{"path", "/tools/caddy_2.6.2_linux.tar.gz"},
                     {"sha256", Sha256::hexDigest(archive).toStdString()},
                     {"version", "2.6.2"}};
    const SignedCatalogue::Rules rules{.largestEnvelope = 1'000'000, .largestPayload = 1'000'000};
    const auto listing = nlohmann::json::parse(
        SignedCatalogue::verifiedPayload(key.envelope(QByteArray::fromStdString(pins.dump())),
                                         key.publicKey(), rules)
            .toStdString());
    const QString path = QString::fromStdString(listing["caddy"]["path"]);
    origin.publish(path, archive);
    const WebToolRelease release{origin.url(path), QString::fromStdString(listing["caddy"]["sha256"]),
                                 QString::fromStdString(listing["caddy"]["version"])};

    QDir().mkpath(root.bin());
    QFile old(root.bin() + u"/caddy"_s);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older caddy");
    old.close();

    EXPECT_EQ(install(WebTool::caddy, release), std::nullopt);
    const QString caddy = root.bin() + u"/caddy"_s;
    EXPECT_EQ(readAll(caddy), executableBytes("/usr/bin/caddy"));
    EXPECT_EQ(QFileInfo(caddy).permissions() & (QFile::ExeOwner | QFile::ExeOther),
              QFile::ExeOwner | QFile::ExeOther);
    EXPECT_EQ(WebToolVersionMetadata::load(WebTool::caddy, caddy), u"2.6.2"_s);
    EXPECT_TRUE(leftovers().isEmpty());

    // One byte changed on the host: refused before anything is touched.
    QByteArray tampered = archive;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
    origin.publish(path, tampered);
    EXPECT_EQ(failureOf(WebTool::caddy, release),
              u"caddy's download failed checksum verification. Nothing was installed."_s);
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_EQ(WebToolVersionMetadata::load(WebTool::caddy, caddy), u"2.6.2"_s)
        << "the earlier install is untouched";
}

TEST_F(WebToolInstallerTest, TakesExactlyOneRegularMemberNamedLikeTheTool)
{
    const QByteArray tunnel = executableBytes(test::tunnelStandInProgram);
    struct Case
    {
        const char *label;
        std::vector<TarEntry> entries;
        QString failure;
    };
    const QString missing = u"The download does not contain cloudflared."_s;
    const QString twice = u"The download contains cloudflared more than once."_s;
    const QString irregular = u"The downloaded tool is not a regular executable."_s;
    const Case cases[] = {
        {"with ./ prefix", {program("./cloudflared", tunnel)}, QString()},
        {"both spellings", {program("cloudflared", tunnel), program("./cloudflared", tunnel)}, twice},
        {"absent", {program("tunnel", tunnel)}, missing},
        {"a folder",
         {TarEntry{.name = "cloudflared", .type = TarEntry::Type::Directory, .mode = 0755}},
         irregular},
        {"a link",
         {TarEntry{.name = "cloudflared", .type = TarEntry::Type::SymbolicLink, .linkTarget = "/bin/sh"}},
         irregular},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QDir(root.bin()).removeRecursively();
        const WebToolRelease release =
            publish(u"/tools/cloudflared.tgz"_s, test::gzipTarArchive(c.entries), u"2026.10.0"_s);
        EXPECT_EQ(failureOf(WebTool::cloudflared, release), c.failure);
        EXPECT_EQ(QFileInfo::exists(root.bin() + u"/cloudflared"_s), c.failure.isEmpty());
        EXPECT_TRUE(leftovers().isEmpty());
    }
    EXPECT_EQ(QFileInfo(root.bin()).permissions() & 0x0077, 0) << "a new bin folder is private";
}

TEST_F(WebToolInstallerTest, NeverReachesOutsideThroughAMemberSpelledAnotherWay)
{
    // ".//cloudflared" lands where "cloudflared" does; as a link after the file it would replace
    // it, and making the tool executable would then change the file it points to.
    const QString outside = folder.filePath(u"outside"_s);
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("private");
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0600), 0);
    const WebToolRelease release =
        publish(u"/tools/cloudflared.tgz"_s,
                test::gzipTarArchive({program("cloudflared", executableBytes(test::tunnelStandInProgram)),
                                      TarEntry{.name = ".//cloudflared",
                                               .type = TarEntry::Type::SymbolicLink,
                                               .linkTarget = QFile::encodeName(outside)}}),
                u"2026.10.0"_s);
    QString failure;
    try {
        install(WebTool::cloudflared, release);
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    EXPECT_EQ(failure, u"The download contains cloudflared more than once."_s);
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(QFileInfo::exists(root.bin() + u"/cloudflared"_s));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(WebToolInstallerTest, InstallsTheToolWithoutItsStoredOwnerOrMetadata)
{
    TarEntry tool = program("cloudflared", executableBytes(test::tunnelStandInProgram));
    tool.mode = 06755;
    tool.userId = 1234;
    tool.groupId = 5678;
    tool.paxRecords = {{"SCHILY.xattr.user.kiv", "stored"},
                       {"SCHILY.acl.access", "user::rwx,user:1234:rwx,group::r-x,mask::rwx,other::r-x"}};
    const WebToolRelease release =
        publish(u"/tools/cloudflared.tgz"_s, test::gzipTarArchive({tool}), u"2026.10.0"_s);
    EXPECT_EQ(failureOf(WebTool::cloudflared, release), QString());
    const QByteArray installed = QFile::encodeName(root.bin() + u"/cloudflared"_s);
    struct stat status = {};
    ASSERT_EQ(::lstat(installed.constData(), &status), 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_gid, ::getgid());
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(::listxattr(installed.constData(), nullptr, 0), 0) << "no extended attribute and no ACL";
}

TEST_F(WebToolInstallerTest, BelievesOnlyAProbeThatSucceedsWithTheVersion)
{
    const auto anything = [](const QString &) {}; // scripts stand in for the program here
    struct Case
    {
        const char *label;
        QByteArray script;
        QString version;
        QString failure;
        bool warned;
    };
    const Case cases[] = {
        {"version on standard error", "#!/bin/sh\necho 'mkcert v1.4.4' >&2\n", u"1.4.4"_s, QString(), false},
        {"another version", "#!/bin/sh\necho 'v1.4.3'\n", u"1.4.4"_s,
         u"The downloaded tool did not report its expected version."_s, false},
        {"a failing probe", "#!/bin/sh\necho v1.4.4\nexit 3\n", u"1.4.4"_s,
         u"The command exited with status 3."_s, false},
        {"a version no receipt can hold", "#!/bin/sh\necho 'mkcert dev-build'\n", u"dev-build"_s, QString(),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QDir(root.bin()).removeRecursively();
        const WebToolRelease release = publish(u"/tools/mkcert"_s, c.script, c.version);
        if (c.failure.isEmpty()) {
            const std::optional<QString> warning = install(WebTool::mkcert, release, anything);
            EXPECT_EQ(warning.has_value(), c.warned);
            EXPECT_TRUE(QFileInfo::exists(root.bin() + u"/mkcert"_s));
        } else {
            EXPECT_EQ(failureOf(WebTool::mkcert, release, anything), c.failure);
            EXPECT_FALSE(QFileInfo::exists(root.bin() + u"/mkcert"_s));
        }
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(WebToolInstallerTest, LeavesAUserLinkedToolAndForeignHostsAlone)
{
    const QByteArray mkcert = executableBytes(test::tunnelStandInProgram);
    QDir().mkpath(root.bin());
    const QString destination = root.bin() + u"/cloudflared"_s;
    ASSERT_EQ(::symlink(test::tunnelStandInProgram, QFile::encodeName(destination).constData()), 0);
    const WebToolRelease release = publish(
        u"/tools/cloudflared.tgz"_s, test::gzipTarArchive({program("cloudflared", mkcert)}), u"2026.10.0"_s);
    EXPECT_EQ(failureOf(WebTool::cloudflared, release),
              u"KIV's cloudflared path points to an external tool. It was left unchanged."_s);
    EXPECT_EQ(QFile::symLinkTarget(destination), QString::fromLocal8Bit(test::tunnelStandInProgram));

    WebToolRelease foreign = release;
    foreign.url = QUrl(u"https://downloads.example.com/cloudflared.tgz"_s);
    EXPECT_EQ(failureOf(WebTool::cloudflared, foreign),
              u"cloudflared downloads must come from the trusted upstream."_s);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(WebToolInstallerTest, CancellingTheDownloadLeavesNothingBehind)
{
    const WebToolRelease release = publish(u"/tools/mkcert"_s, QByteArray(200'000, 'x'), u"1.4.4"_s);
    origin.setFault(u"/tools/mkcert"_s, {.stallAfter = 1'000});
    CancellationToken cancel;
    const test::TriggerWhen cancelOnceDownloading(
        [this] { return origin.requestCount(u"/tools/mkcert"_s) > 0; }, [cancel] { cancel.cancel(); });
    EXPECT_THROW(install(WebTool::mkcert, release, {}, cancel), CancellationError);
    EXPECT_TRUE(cancelOnceDownloading.fired());
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(root.bin() + u"/mkcert"_s));
}

} // namespace
} // namespace kiv
