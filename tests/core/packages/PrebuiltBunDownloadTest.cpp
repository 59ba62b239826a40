#include "core/packages/bun/PrebuiltBunDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString cannotOpenRoot = "Cannot open Bun's owned data directory.";
const QString notOwned = "Bun directories must be owned by this user and not writable by other users.";
const QString unsafeComponent = "Unsafe Bun directory component.";
const QString missingOrLink = "Bun's directory is missing or is a symbolic link.";
const QString cannotRead = "Cannot read Bun's owned package file.";
const QString unsafeFile = "Unsafe Bun package file.";
const QString changedWhileRead = "Bun package changed during verification.";
const QString unsafePackageFolder = "Unsafe Bun package directory.";
const QString inventoryTooLarge = "Bun package inventory exceeds its limit.";

template <typename Work> QString failureOf(Work work)
{
    try {
        work();
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

int modeOf(const QString &path)
{
    struct stat status = {};
    lstat(QFile::encodeName(path).constData(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

void makeFolder(const QString &path, mode_t mode = 0700)
{
    QDir().mkpath(path);
    chmod(QFile::encodeName(path).constData(), mode);
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

TEST(PrebuiltBunDownloadSafePath, AcceptsOnlyPlainRelativePaths)
{
    struct Case
    {
        const char *label;
        QString path;
        bool safe;
    };
    const Case cases[] = {
        {"nested path", "bin/bun", true},
        {"non-ASCII name", QString::fromUtf8("licenses/caf\u00e9.txt"), true},
        {"delete character", QString("a") + QChar(0x7f), true},
        {"511 bytes", QString(511, 'a'), true},
        {"512 bytes", QString(512, 'a'), false},
        {"511 bytes by characters over it", QString(256, QChar(0xe9)), false},
        {"empty", "", false},
        {"absolute", "/bin/bun", false},
        {"trailing slash", "bin/", false},
        {"doubled slash", "bin//bun", false},
        {"dot piece", "./bin", false},
        {"parent piece", "bin/../bun", false},
        {"backslash", "bin\\bun", false},
        {"percent", "bin%2fbun", false},
        {"colon", "c:bun", false},
        {"question mark", "bun?", false},
        {"hash", "bun#", false},
        {"line feed", "a\nb", false},
        {"tab", "a\tb", false},
        {"next line", QString("a") + QChar(0x85), false},
        {"line separator", QString("a") + QChar(0x2028), false},
        {"paragraph separator", QString("a") + QChar(0x2029), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PrebuiltBunDownload::safePath(c.path), c.safe);
    }
}

class PrebuiltBunDownloadFolders : public testing::Test
{
protected:
    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    QString root() const { return path("root"); }

    QTemporaryDir m_folder;
};

TEST_F(PrebuiltBunDownloadFolders, CreatesAPrivateChainOrFindsItMissing)
{
    const QStringList components{"runtimes", "bun", "1.2.3"};
    EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), components, false); }),
              cannotOpenRoot);
    makeFolder(root());
    EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), components, false); }),
              missingOrLink);

    const QString created = PrebuiltBunDownload::ownedDirectory(root(), components, true);
    EXPECT_EQ(created, QDir(root()).canonicalPath() + "/runtimes/bun/1.2.3");
    for (const char *relative : {"root/runtimes", "root/runtimes/bun", "root/runtimes/bun/1.2.3"}) {
        EXPECT_EQ(modeOf(path(relative)), 0700) << relative;
    }
    EXPECT_EQ(PrebuiltBunDownload::ownedDirectory(root(), components, false), created);
}

TEST_F(PrebuiltBunDownloadFolders, FollowsLinksToTheRootButNeverBelowIt)
{
    makeFolder(root() + "/runtimes/bun");
    QFile::link(root(), path("linked-root"));
    EXPECT_EQ(PrebuiltBunDownload::ownedDirectory(path("linked-root"), {"runtimes", "bun"}, false),
              QDir(root()).canonicalPath() + "/runtimes/bun");

    // A link at any level below the root is refused, even to a private folder of the user.
    makeFolder(path("private/a/b/c"));
    const QStringList chain{"a", "b", "c"};
    for (int level = 0; level < chain.size(); ++level) {
        SCOPED_TRACE(level);
        const QString base = path(QString("tree%1").arg(level));
        makeFolder(base);
        QString real = base;
        for (int index = 0; index < level; ++index) {
            real += '/' + chain[index];
            makeFolder(real);
        }
        QFile::link(path("private/") + chain.mid(0, level + 1).join('/'), real + '/' + chain[level]);
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(base, chain, false); }), missingOrLink);
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(base, chain, true); }), missingOrLink);
    }
}

TEST_F(PrebuiltBunDownloadFolders, RefusesFoldersOthersCanWriteAndUnsafeNames)
{
    makeFolder(root() + "/shared", 0775);
    EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), {"shared"}, true); }), notOwned);
    chmod(QFile::encodeName(root()).constData(), 0777);
    EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), {}, false); }), notOwned);
    chmod(QFile::encodeName(root()).constData(), 0700);

    if (geteuid() == 0) {
        makeFolder(root() + "/foreign");
        ASSERT_EQ(chown(QFile::encodeName(root() + "/foreign").constData(), 1234, 1234), 0);
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), {"foreign"}, false); }),
                  notOwned);
    }
    for (const QString &component : {QString(""), QString("."), QString(".."), QString("a/b")}) {
        SCOPED_TRACE(component.toStdString());
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::ownedDirectory(root(), {component}, true); }),
                  unsafeComponent);
    }
}

class PrebuiltBunDownloadRead : public PrebuiltBunDownloadFolders
{
protected:
    QString file(const QString &name, const QByteArray &content, int mode = 0600)
    {
        const QString filePath = path(name);
        test::writeFile(filePath, content, mode);
        return filePath;
    }
};

TEST_F(PrebuiltBunDownloadRead, ReadsOnlyPlainPrivateFilesWithinTheLimit)
{
    EXPECT_EQ(PrebuiltBunDownload::read(file("bun", "binary"), 6), "binary");
    EXPECT_EQ(PrebuiltBunDownload::read(file("empty", ""), 0), "");

    const QString target = file("target", "binary");
    QFile::link(target, path("link"));
    link(QFile::encodeName(file("twice", "binary")).constData(),
         QFile::encodeName(path("twice-2")).constData());
    mkfifo(QFile::encodeName(path("fifo")).constData(), 0600);
    makeFolder(path("folder"));
    struct Case
    {
        const char *label;
        QString path;
        std::int64_t limit;
        QString failure;
    };
    const Case cases[] = {
        {"missing", path("missing"), 100, cannotRead},
        {"symbolic link", path("link"), 100, cannotRead},
        {"second hard link", path("twice"), 100, unsafeFile},
        {"writable by others", file("shared", "binary", 0666), 100, unsafeFile},
        {"writable by the group", file("group", "binary", 0620), 100, unsafeFile},
        {"over the limit", target, 5, unsafeFile},
        {"pipe", path("fifo"), 100, unsafeFile},
        {"folder", path("folder"), 100, unsafeFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::read(c.path, c.limit); }), c.failure);
    }
    if (geteuid() == 0) {
        const QString foreign = file("foreign", "binary");
        ASSERT_EQ(chown(QFile::encodeName(foreign).constData(), 1234, 1234), 0);
        EXPECT_EQ(failureOf([&] { PrebuiltBunDownload::read(foreign, 100); }), unsafeFile);
    }
}

TEST_F(PrebuiltBunDownloadRead, RefusesAFileThatChangesWhileItIsRead)
{
    struct Case
    {
        const char *label;
        std::function<void(const QString &path)> change;
    };
    const Case cases[] = {
        {"swapped for another file",
         [this](const QString &filePath) {
             const QString other = file("other", "binary");
             rename(QFile::encodeName(other).constData(), QFile::encodeName(filePath).constData());
         }},
        {"grown past the limit",
         [](const QString &filePath) {
             QFile growing(filePath);
             ASSERT_TRUE(growing.open(QIODevice::Append));
             growing.write(QByteArray(100, 'x'));
         }},
        {"grown within the limit",
         [](const QString &filePath) {
             QFile growing(filePath);
             ASSERT_TRUE(growing.open(QIODevice::Append));
             growing.write("x");
         }},
        {"given a second link",
         [this](const QString &filePath) {
             link(QFile::encodeName(filePath).constData(), QFile::encodeName(path("second")).constData());
         }},
        {"opened to others",
         [](const QString &filePath) { chmod(QFile::encodeName(filePath).constData(), 0644); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString filePath = file("bun", "binary");
        QFile::remove(path("second"));
        EXPECT_EQ(
            failureOf([&] { PrebuiltBunDownload::detail::read(filePath, 50, [&] { c.change(filePath); }); }),
            changedWhileRead);
    }
}

class PrebuiltBunDownloadInventory : public PrebuiltBunDownloadFolders
{
protected:
    QString package() const { return path("package"); }

    void addFile(const QString &relative, const QByteArray &content)
    {
        test::writeFile(package() + '/' + relative, content, 0600);
    }

    QString failure() const
    {
        return failureOf([this] { PrebuiltBunDownload::fileDigests(package()); });
    }

    void SetUp() override
    {
        // Folders made by writeFile follow the umask; the package's must be private.
        m_mask = umask(077);
        makeFolder(package());
    }
    void TearDown() override { umask(m_mask); }

    mode_t m_mask = 0;
};

TEST_F(PrebuiltBunDownloadInventory, ListsEveryFileButTheTopLevelReceipt)
{
    addFile("bin/bun", "bun");
    addFile(".hidden", "hidden");
    addFile("receipt.json", "{}");
    addFile("docs/receipt.json", "nested");
    makeFolder(package() + "/empty");
    const FileInventory::Digests expected{
        {".hidden", sha256("hidden")},
        {"bin/bun", sha256("bun")},
        {"docs/receipt.json", sha256("nested")},
    };
    EXPECT_EQ(PrebuiltBunDownload::fileDigests(package()), expected);
}

TEST_F(PrebuiltBunDownloadInventory, RefusesLinksDeepTreesAndSharedFolders)
{
    addFile("bin/bun", "bun");
    QFile::link(package() + "/bin/bun", package() + "/bin/bunx");
    EXPECT_EQ(failure(), cannotRead);
    QFile::remove(package() + "/bin/bunx");

    QString eleven = package();
    for (int level = 1; level <= 11; ++level) {
        eleven += QString("/%1").arg(level);
    }
    makeFolder(eleven);
    addFile("1/2/3/4/5/6/7/8/9/10/11/deep", "deep");
    EXPECT_EQ(failure(), "");
    makeFolder(eleven + "/12");
    EXPECT_EQ(failure(), unsafePackageFolder);
    QDir(eleven + "/12").removeRecursively();

    chmod(QFile::encodeName(package() + "/bin").constData(), 0770);
    EXPECT_EQ(failure(), unsafePackageFolder);
}

TEST_F(PrebuiltBunDownloadInventory, CountsAtMost4096Entries)
{
    // The receipt is not counted; folders are.
    addFile("receipt.json", "{}");
    makeFolder(package() + "/files");
    for (int index = 0; index < 4'095; ++index) {
        addFile(QString("files/%1").arg(index), "");
    }
    EXPECT_EQ(failure(), "");
    addFile("one-more", "");
    EXPECT_EQ(failure(), inventoryTooLarge);
}

} // namespace
} // namespace kiv
