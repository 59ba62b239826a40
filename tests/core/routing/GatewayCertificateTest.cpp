#include "core/routing/GatewayCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalCertificateTrust.h"
#include "support/SmallFileSystem.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

/// `openssl verify` of the certificate against the one authority, for `host`.
bool opensslAccepts(const QString &authority, const QString &certificate, const QString &host)
{
    QProcess openssl;
    openssl.start(u"openssl"_s,
                  {u"verify"_s, u"-CAfile"_s, authority, u"-verify_hostname"_s, host, certificate});
    return openssl.waitForFinished(10'000) && openssl.exitCode() == 0;
}

QStringList stagingFolders(const QString &routing)
{
    return QDir(routing).entryList({u"certificate-*"_s}, QDir::Dirs | QDir::Hidden);
}

class GatewayCertificateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!mkcert) {
            GTEST_SKIP() << "mkcert is not installed";
        }
    }

    GatewayCertificate::Files prepare(GatewayCertificate &certificate, std::set<QString> hosts,
                                      std::function<bool()> isCurrent = {})
    {
        return syncWait(certificate.prepare(std::move(hosts), std::move(isCurrent), CancellationToken()));
    }

    QTemporaryDir folder;
    DataRoot root{folder.path()};
    std::optional<QString> mkcert = [] {
        const QString path = QStandardPaths::findExecutable(u"mkcert"_s);
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }();
    GatewayCertificate certificate{root, [this] { return mkcert; }};
    QString authority = root.certificateAuthority() + u"/rootCA.pem"_s;
};

TEST_F(GatewayCertificateTest, CoversEveryNameUnderAPrivateAuthority)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the modes hold for an ordinary owner too";
    }
    const GatewayCertificate::Files files = prepare(certificate, {u"blog.test"_s, u"api.test"_s});

    for (const QString &host : {u"blog.test"_s, u"api.test"_s, u"other.test"_s}) {
        SCOPED_TRACE(host.toStdString());
        const bool accepted = opensslAccepts(authority, files.certificate, host);
        EXPECT_EQ(accepted, host != u"other.test"_s);
        EXPECT_EQ(LocalCertificateTrust::verifiesServerCertificate(readAll(files.certificate), host,
                                                                   readAll(authority)),
                  accepted)
            << "KIV's own check agrees with openssl";
    }
    EXPECT_EQ(modeOf(files.key), 0600);
    EXPECT_EQ(modeOf(root.certificateAuthority()), 0700);
    EXPECT_EQ(modeOf(root.certificateAuthority() + u"/rootCA-key.pem"_s) & 0077, 0);
    EXPECT_TRUE(stagingFolders(root.routing()).isEmpty());
    EXPECT_EQ(certificate.certificateHosts(), (std::set<QString>{u"api.test"_s, u"blog.test"_s}));
}

TEST_F(GatewayCertificateTest, IsMadeAgainOnlyWhenTheNamesOrTheFileChange)
{
    const GatewayCertificate::Files files = prepare(certificate, {u"blog.test"_s});
    const QByteArray first = readAll(files.certificate);

    prepare(certificate, {u"blog.test"_s});
    EXPECT_EQ(readAll(files.certificate), first) << "same names: reused";

    QFile::remove(files.key);
    prepare(certificate, {u"blog.test"_s});
    EXPECT_FALSE(QFile::exists(files.key)) << "only the certificate file is looked at";

    prepare(certificate, {u"blog.test"_s, u"shop.test"_s});
    EXPECT_NE(readAll(files.certificate), first);
    EXPECT_TRUE(opensslAccepts(authority, files.certificate, u"shop.test"_s));

    const QByteArray second = readAll(files.certificate);
    QFile::remove(files.certificate);
    prepare(certificate, {u"blog.test"_s, u"shop.test"_s});
    EXPECT_TRUE(opensslAccepts(authority, files.certificate, u"blog.test"_s));

    GatewayCertificate restarted(root, [this] { return mkcert; });
    const QByteArray beforeRestart = readAll(files.certificate);
    prepare(restarted, {u"blog.test"_s, u"shop.test"_s});
    EXPECT_NE(readAll(files.certificate), beforeRestart) << "a new owner makes its own certificate once";
    EXPECT_NE(second, QByteArray());
}

TEST_F(GatewayCertificateTest, DropsTheResultOfARunThatWasReplaced)
{
    const GatewayCertificate::Files files = prepare(certificate, {u"blog.test"_s});
    const QByteArray before = readAll(files.certificate);
    const QByteArray keyBefore = readAll(files.key);

    EXPECT_THROW(prepare(certificate, {u"blog.test"_s, u"new.test"_s}, [] { return false; }),
                 CancellationError);
    EXPECT_EQ(readAll(files.certificate), before);
    EXPECT_EQ(readAll(files.key), keyBefore);
    EXPECT_TRUE(stagingFolders(root.routing()).isEmpty());
    EXPECT_EQ(certificate.certificateHosts(), std::set<QString>{u"blog.test"_s});
}

// The tool has room for the new pair but the pair's put-in-place does not: the old pair stays,
// and the sentence names the file being replaced.
TEST(GatewayCertificate, AFullDiskAtThePutInPlaceKeepsTheOldPair)
{
    const QString tool = QStandardPaths::findExecutable(u"mkcert"_s);
    if (tool.isEmpty()) {
        GTEST_SKIP() << "mkcert is not installed";
    }
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        512,
        [&](const QString &folder) -> QByteArray {
            const DataRoot root(folder + u"/home"_s);
            GatewayCertificate certificate(root, [tool] { return std::optional<QString>(tool); });
            const GatewayCertificate::Files files =
                syncWait(certificate.prepare({u"blog.test"_s}, {}, CancellationToken()));
            const QByteArray before = readAll(files.certificate) + readAll(files.key);
            // Room for the tool's two files in the staging folder, none for the pair's next two.
            const int filler = ::open(QFile::encodeName(folder + u"/filler"_s).constData(),
                                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const QByteArray block(4096, 'x');
            off_t size = 0;
            while (::write(filler, block.constData(), block.size()) == block.size()) {
                size += block.size();
            }
            ::ftruncate(filler, size - 2 * 4096);
            ::close(filler);
            QByteArray found;
            try {
                syncWait(certificate.prepare({u"blog.test"_s, u"shop.test"_s}, {}, CancellationToken()));
                found = "made";
            } catch (const std::exception &error) {
                found = error.what();
            }
            found +=
                readAll(files.certificate) + readAll(files.key) == before ? "\nold pair kept" : "\nchanged";
            found += "\n" + QDir(root.routing())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                                .join(u',')
                                .toUtf8();
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    EXPECT_EQ(report->toStdString(), "KIV could not save key.pem: the disk is full.\n"
                                     "old pair kept\n"
                                     "certificate.pem,key.pem");
}

TEST(GatewayCertificate, RunsTheToolWithSortedNamesAndReportsItsFailure)
{
    QTemporaryDir folder;
    const DataRoot root(folder.path());
    // A stand-in tool: records its arguments and CAROOT, then fails with its own message.
    const QString tool = folder.filePath(u"tool"_s);
    const QString record = folder.filePath(u"arguments"_s);
    QFile script(tool);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" \"$CAROOT\" > '" + record.toUtf8() +
                 "'\necho 'authority is locked' >&2\nexit 1\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    GatewayCertificate certificate(root, [tool] { return std::optional<QString>(tool); });
    try {
        syncWait(certificate.prepare({u"b.test"_s, u"a.test"_s}, {}, CancellationToken()));
        FAIL() << "the tool's failure must be reported";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u"authority is locked"_s);
    }
    const QStringList arguments = QString::fromUtf8(readAll(record)).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(arguments.size(), 7);
    EXPECT_EQ(arguments[0], u"-cert-file"_s);
    EXPECT_TRUE(arguments[1].endsWith(u"/certificate.pem"_s));
    EXPECT_EQ(arguments[2], u"-key-file"_s);
    EXPECT_EQ(arguments.mid(4, 2), (QStringList{u"a.test"_s, u"b.test"_s}));
    EXPECT_TRUE(arguments[6].startsWith(root.file(u"certificates/.authority-"_s)))
        << "a first authority is made aside: " << arguments[6].toStdString();
    EXPECT_TRUE(stagingFolders(root.routing()).isEmpty());
    EXPECT_EQ(
        QDir(root.file(u"certificates"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList())
        << "a failed first run leaves no authority, whole or not";
    EXPECT_FALSE(QFile::exists(certificate.files().certificate));

    GatewayCertificate missing(root, [] { return std::optional<QString>(); });
    try {
        syncWait(missing.prepare({u"a.test"_s}, {}, CancellationToken()));
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u"Install mkcert in Settings to enable HTTPS routing."_s);
    }
}

} // namespace
} // namespace kiv
