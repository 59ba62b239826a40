#include "core/foundation/FileCommit.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "support/SmallFileSystem.h"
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
            EXPECT_STREQ(failure.what(), "KIV could not save receipt.json: no such file or directory.");
        }
    }
}

TEST(FileCommit, AFullDiskIsSaidForTheFileBeingSavedAndLeavesItAsItWas)
{
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        64,
        [](const QString &folder) {
            const QString path = folder + QStringLiteral("/sites.json");
            FileCommit::writeAtomically(path, "old", 0600);
            const QByteArray tooLarge(128 * 1024, 'x');
            QByteArray found;
            const auto attempt = [&](const char *label, const std::function<void()> &save) {
                try {
                    save();
                    found += QByteArray(label) + ": saved\n";
                } catch (const std::system_error &failure) {
                    found += QByteArray(label) + ": " + failure.what() + "\n";
                }
            };
            attempt("whole", [&] { FileCommit::writeAtomically(path, tooLarge, 0600); });
            attempt("streamed", [&] {
                FileCommit::writeAtomically(
                    path, 0600, [&](const FileDescriptor &file, const QString &temporary) {
                        for (int part = 0; part < 4; ++part) {
                            file.writeAll(QByteArrayView(tooLarge).first(32 * 1024), temporary);
                        }
                    });
            });
            found += "kept: " + contentOf(path) + "\n";
            found += "entries: " +
                     QDir(folder)
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                         .join(u',')
                         .toUtf8() +
                     "\n";
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    EXPECT_EQ(report->toStdString(), "whole: KIV could not save sites.json: the disk is full.\n"
                                     "streamed: KIV could not save sites.json: the disk is full.\n"
                                     "kept: old\n"
                                     "entries: sites.json\n");
}

// An install that runs out of room says so in one sentence, whatever step met the full disk: the
// write of a download, or a copy, which a full memory file system fails with an input/output error.
TEST(InstallDiskFailure, SaysAFullOrReadOnlyDiskAndLeavesOtherFailuresAlone)
{
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        64,
        [](const QString &folder) {
            QFile filler(folder + QStringLiteral("/filler"));
            if (filler.open(QIODevice::WriteOnly)) {
                const QByteArray block(4096, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            const std::string full = (folder + QStringLiteral("/bin")).toStdString();
            const std::string roomy = QDir::tempPath().toStdString();
            const auto copyError = [](const std::string &to) {
                return std::filesystem::filesystem_error("cannot copy", "/cache/bin", to,
                                                         std::error_code(EIO, std::generic_category()));
            };
            const std::pair<const char *, std::exception_ptr> cases[] = {
                {"download",
                 std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "/d/f"))},
                {"read-only",
                 std::make_exception_ptr(std::system_error(EROFS, std::generic_category(), "/d/f"))},
                {"refused",
                 std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "/d/f"))},
                {"copy to a full disk", std::make_exception_ptr(copyError(full))},
                {"copy to a disk with room", std::make_exception_ptr(copyError(roomy))},
                {"own sentence", std::make_exception_ptr(KIVError(QStringLiteral("No release.")))},
            };
            QByteArray found;
            const auto say = [&found](const char *label, const std::exception &caught) {
                found += QByteArray(label) + ": " +
                         installDiskFailure(caught, QStringLiteral("PHP 8.2.37"))
                             .value_or(QStringLiteral("-"))
                             .toUtf8() +
                         "\n";
            };
            for (const auto &[label, error] : cases) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception &caught) {
                    say(label, caught);
                }
            }
            // Told where the copy failed, then asked once its staging folder is gone and the room
            // is back, as an install's caller asks.
            const std::filesystem::filesystem_error atTheCopy = copyFailure(copyError(full));
            filler.close();
            QFile::remove(filler.fileName());
            say("said at the copy, room back", atTheCopy);
            say("not said at the copy, room back", copyError(full));
            say("said at a copy with room", copyFailure(copyError(roomy)));
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    EXPECT_EQ(report->toStdString(),
              "download: KIV could not install PHP 8.2.37: the disk is full.\n"
              "read-only: KIV could not install PHP 8.2.37: the disk is read-only.\n"
              "refused: -\n"
              "copy to a full disk: KIV could not install PHP 8.2.37: the disk is full.\n"
              "copy to a disk with room: -\n"
              "own sentence: -\n"
              "said at the copy, room back: KIV could not install PHP 8.2.37: the disk is full.\n"
              "not said at the copy, room back: -\n"
              "said at a copy with room: -\n");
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
