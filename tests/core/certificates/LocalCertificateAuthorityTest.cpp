#include "core/certificates/LocalCertificateAuthority.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalCertificateTrust.h"
#include "support/SmallFileSystem.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

std::optional<QString> findTool()
{
    const QString path = QStandardPaths::findExecutable(u"mkcert"_s);
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

/// Issues a certificate for "blog.test" into `out` and answers what came of it: "issued" when
/// the certificate verifies under the authority in place, otherwise the failure's sentence.
QByteArray issueInto(const DataRoot &root, const QString &tool, const QString &out)
{
    QDir().mkpath(out);
    LocalCertificateAuthority::Issue issue{
        tool, {u"blog.test"_s}, out + u"/certificate.pem"_s, out + u"/key.pem"_s};
    try {
        syncWait(LocalCertificateAuthority::issue(root, issue, CancellationToken()));
    } catch (const std::exception &failure) {
        return failure.what();
    }
    const bool verifies = LocalCertificateTrust::verifiesServerCertificate(
        test::readFile(issue.certificate), u"blog.test"_s,
        test::readFile(root.certificateAuthority() + u"/rootCA.pem"_s));
    return verifies ? "issued" : "issued, but not under the authority in place";
}

/// Every entry below `folder`, relative, with the size of each file.
QByteArray entriesBelow(const QString &folder)
{
    QStringList entries;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo entry(walk.next());
        const QString name = QDir(folder).relativeFilePath(entry.filePath());
        entries << (entry.isDir() ? name + u'/' : u"%1 (%2)"_s.arg(name).arg(entry.size()));
    }
    entries.sort();
    return entries.join(u", "_s).toUtf8();
}

/// Fills the file system of `folder` with `filler` until `kilobytes` are left.
void fillLeaving(const QString &filler, int kilobytes)
{
    const int file = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const QByteArray block(4096, 'x');
    off_t size = 0;
    while (::write(file, block.constData(), block.size()) == block.size()) {
        size += block.size();
    }
    ::ftruncate(file, std::max<off_t>(0, size - off_t(kilobytes) * 1024));
    ::close(file);
}

/// An ordinary user: the mode bits then hold, which root's writes ignore.
bool becomeNobody(const QString &folder)
{
    const gid_t nobody = 65534;
    return ::chown(QFile::encodeName(folder).constData(), nobody, nobody) == 0 &&
           ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
}

// A first authority made on a full disk, wherever the disk fills up (its key, its certificate, the
// site's certificate or key), fails in KIV's sentence and leaves nothing half made: once room is
// made, the next try makes the authority and its certificate, as root and as an ordinary user.
TEST(LocalCertificateAuthority, AFullDiskLeavesNoAuthorityAndTheNextTryWorks)
{
    const std::optional<QString> tool = findTool();
    if (!tool) {
        GTEST_SKIP() << "mkcert is not installed";
    }
    for (const bool asNobody : {false, true}) {
        for (const int left : {0, 4, 8, 12}) {
            SCOPED_TRACE((asNobody ? "nobody, " : "root, ") + std::to_string(left) + " KB left");
            QString why;
            const std::optional<QByteArray> report = test::onSmallFileSystem(
                512,
                [&](const QString &folder) -> QByteArray {
                    if (asNobody && !becomeNobody(folder)) {
                        return "could not become nobody";
                    }
                    const DataRoot root(folder + u"/home"_s);
                    QDir().mkpath(root.path());
                    fillLeaving(folder + u"/filler"_s, left);
                    QByteArray found = "full: " + issueInto(root, *tool, root.file(u"out"_s)) + "\n";
                    found += "left: " + entriesBelow(root.file(u"certificates"_s)) + "\n";
                    QFile::remove(folder + u"/filler"_s);
                    found += "freed: " + issueInto(root, *tool, root.file(u"out"_s)) + "\n";
                    found += "authority: " + entriesBelow(root.certificateAuthority()) + "\n";
                    return found;
                },
                why);
            if (!report) {
                GTEST_SKIP() << why.toStdString(); // a small file system needs root
            }
            const QStringList lines = QString::fromUtf8(*report).split(u'\n');
            ASSERT_EQ(lines.size(), 5) << report->toStdString();
            EXPECT_EQ(lines[0], u"full: KIV could not make the HTTPS certificate: the disk is full."_s);
            EXPECT_EQ(lines[1], u"left: "_s) << "no authority, whole or not, and no staging folder";
            EXPECT_EQ(lines[2], u"freed: issued"_s);
            EXPECT_TRUE(lines[3].startsWith(u"authority: rootCA-key.pem ("_s)) << lines[3].toStdString();
            EXPECT_FALSE(lines[3].contains(u"(0)"_s)) << lines[3].toStdString();
        }
    }
}

// What an earlier version left on a full disk, or a cut copy: set aside byte for byte once, made
// again with one sentence, never blocking the next certificate. A whole one is used as it is.
TEST(LocalCertificateAuthority, RepairsAnAuthorityLeftHalfMade)
{
    const std::optional<QString> tool = findTool();
    if (!tool) {
        GTEST_SKIP() << "mkcert is not installed";
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the key's 0400 binds an ordinary owner";
    }
    // A whole authority to cut copies from.
    QTemporaryDir made;
    const DataRoot source(made.path());
    ASSERT_EQ(issueInto(source, *tool, made.filePath(u"out"_s)), "issued");
    const QByteArray key = test::readFile(source.certificateAuthority() + u"/rootCA-key.pem"_s);
    const QByteArray certificate = test::readFile(source.certificateAuthority() + u"/rootCA.pem"_s);

    struct Case
    {
        const char *label;
        std::optional<QByteArray> key;
        std::optional<QByteArray> certificate;
        bool damaged;
    };
    const Case cases[] = {
        {"an empty key without a certificate", QByteArray(), std::nullopt, true},
        {"a key without a certificate", key, std::nullopt, true},
        {"a key beside an empty certificate", key, QByteArray(), true},
        {"a key beside a cut certificate", key, certificate.left(certificate.size() / 2), true},
        {"a cut key beside its certificate", key.left(key.size() / 2), certificate, true},
        {"a certificate without its key", std::nullopt, certificate, true},
        {"an empty folder", std::nullopt, std::nullopt, false},
        {"a whole authority", key, certificate, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        const DataRoot root(folder.path());
        const QString authority = root.certificateAuthority();
        ASSERT_TRUE(QDir().mkpath(authority));
        if (c.key) {
            test::writeFile(authority + u"/rootCA-key.pem"_s, *c.key, 0400);
        }
        if (c.certificate) {
            test::writeFile(authority + u"/rootCA.pem"_s, *c.certificate);
        }
        const QString before = QString::fromUtf8(entriesBelow(authority));

        std::optional<QString> notice;
        LocalCertificateAuthority::Issue issue{
            *tool, {u"blog.test"_s}, folder.filePath(u"certificate.pem"_s), folder.filePath(u"key.pem"_s)};
        ASSERT_NO_THROW(notice =
                            syncWait(LocalCertificateAuthority::issue(root, issue, CancellationToken())));

        EXPECT_TRUE(LocalCertificateAuthority::isWhole(authority));
        EXPECT_TRUE(LocalCertificateTrust::verifiesServerCertificate(
            test::readFile(issue.certificate), u"blog.test"_s, test::readFile(authority + u"/rootCA.pem"_s)));
        EXPECT_EQ(QFileInfo::exists(authority + u".damaged"_s), c.damaged);
        if (c.damaged) {
            EXPECT_EQ(notice, u"KIV's local certificate authority %1 was incomplete; it was kept as "
                              u"authority.damaged and a new one was made."_s.arg(authority));
            EXPECT_EQ(QString::fromUtf8(entriesBelow(authority + u".damaged"_s)), before);
            if (c.key) {
                EXPECT_EQ(test::readFile(authority + u".damaged/rootCA-key.pem"_s), *c.key);
            }
        } else {
            EXPECT_EQ(notice, std::nullopt);
        }
        if (c.key && !c.damaged) {
            EXPECT_EQ(test::readFile(authority + u"/rootCA.pem"_s), certificate) << "kept as it was";
        }
    }

    // A second damaged one: the first copy aside stays, the new one is made again.
    QTemporaryDir twice;
    const DataRoot root(twice.path());
    test::writeFile(root.certificateAuthority() + u".damaged/rootCA-key.pem"_s, "first", 0400);
    test::writeFile(root.certificateAuthority() + u"/rootCA-key.pem"_s, "", 0400);
    EXPECT_EQ(issueInto(root, *tool, twice.filePath(u"out"_s)), "issued");
    EXPECT_EQ(test::readFile(root.certificateAuthority() + u".damaged/rootCA-key.pem"_s), "first");

    // Again, the half-made one reached through a link to a folder of the user's: the link goes,
    // what it leads to stays.
    QTemporaryDir shared;
    test::writeFile(shared.filePath(u"rootCA-key.pem"_s), "", 0400);
    test::writeFile(shared.filePath(u"notes.txt"_s), "mine");
    ASSERT_TRUE(QDir(root.certificateAuthority()).removeRecursively());
    ASSERT_TRUE(QFile::link(shared.path(), root.certificateAuthority()));
    EXPECT_EQ(issueInto(root, *tool, twice.filePath(u"out"_s)), "issued");
    EXPECT_FALSE(QFileInfo(root.certificateAuthority()).isSymLink());
    EXPECT_EQ(test::readFile(shared.filePath(u"notes.txt"_s)), "mine");
    EXPECT_TRUE(QFileInfo::exists(shared.filePath(u"rootCA-key.pem"_s)));
    EXPECT_EQ(test::readFile(root.certificateAuthority() + u".damaged/rootCA-key.pem"_s), "first");
}

} // namespace
} // namespace kiv
