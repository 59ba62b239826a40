#include "core/foundation/FileCommit.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/StagingFolder.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FileCommit, RenameNeverReplacesAndExchangeSwaps)
{
    const QTemporaryDir folder;
    test::writeFile(folder.filePath("new"), "new");
    test::writeFile(folder.filePath("old"), "old");
    EXPECT_THROW(FileCommit::renameNoReplace(folder.filePath("new"), folder.filePath("old")),
                 std::system_error);
    EXPECT_EQ(contentOf(folder.filePath("old")), "old");

    FileCommit::exchange(folder.filePath("new"), folder.filePath("old"));
    EXPECT_EQ(contentOf(folder.filePath("old")), "new");
    EXPECT_EQ(contentOf(folder.filePath("new")), "old");

    FileCommit::renameNoReplace(folder.filePath("new"), folder.filePath("moved"));
    EXPECT_EQ(contentOf(folder.filePath("moved")), "old");
}

TEST(FileCommit, WritesWholeFilesWithTheGivenModeAndLeavesNoTemporaryBehind)
{
    using Write = void (*)(const QString &, QByteArrayView, mode_t);
    const std::pair<const char *, Write> writes[] = {{"flushed", &FileCommit::writeAtomically},
                                                     {"unflushed", &FileCommit::writeAtomicallyUnflushed}};
    for (const auto &[label, write] : writes) {
        SCOPED_TRACE(label);
        const QTemporaryDir folder;
        const QString path = folder.filePath("receipt.json");
        test::writeFile(path, "old", 0644);
        write(path, "new", 0600);
        EXPECT_EQ(contentOf(path), "new");
        struct stat status = {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"receipt.json"});

        // A failure names the file asked for, not the hidden temporary beside it.
        const QString missing = folder.filePath("missing/receipt.json");
        try {
            write(missing, "x", 0600);
            ADD_FAILURE() << "a write into a missing folder succeeded";
        } catch (const std::system_error &failure) {
            EXPECT_EQ(failure.code().value(), ENOENT);
            EXPECT_TRUE(QString::fromUtf8(failure.what()).startsWith(missing + ": ")) << failure.what();
        }
    }
}

TEST(StagingFolder, IsPrivateAndRemovedUnlessReleasedWithoutFollowingLinks)
{
    if (test::isRoot()) {
        // Root passes every ownership and access check; the user's own run is what counts.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const QTemporaryDir parent;
    const QTemporaryDir outside;
    test::writeFile(outside.filePath("keep"), "keep");
    QString path;
    {
        const StagingFolder staging(parent.path(), ".download-");
        path = staging.path();
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(".download-"));
        struct stat status = {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        test::writeFile(staging.filePath("a/b/file"), "x");
        ASSERT_TRUE(QFile::link(outside.path(), staging.filePath("link")));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep")));

    StagingFolder kept(parent.path(), ".local-");
    const QString keptPath = kept.path();
    kept.release();
    EXPECT_TRUE(QFileInfo(keptPath).isDir());

    EXPECT_THROW(StagingFolder(parent.filePath("missing"), ".download-"), std::system_error);
}

} // namespace
} // namespace kiv
