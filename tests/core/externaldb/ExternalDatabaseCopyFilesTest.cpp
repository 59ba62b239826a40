#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/foundation/CancellationToken.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString replacedByLink = u"The recovery file was replaced by a link. Choose a new copy operation."_s;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

mode_t permissions(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

/// Names in the folder other than the ones a test made itself.
QStringList leftovers(const QTemporaryDir &folder, const QStringList &expected)
{
    QStringList names =
        QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : expected) {
        names.removeAll(name);
    }
    return names;
}

TEST(ExternalDatabaseCopyFiles, PrivateFilesAreOwnerOnlyAndNeverFollowALink)
{
    QTemporaryDir folder;
    const QString wide = folder.filePath(u"notes.txt"_s);
    write(wide, "old");
    ::chmod(QFile::encodeName(wide).constData(), 0644);
    ExternalDatabaseCopyFiles::writePrivate("new", wide);
    EXPECT_EQ(contents(wide), "new");
    EXPECT_EQ(permissions(wide), 0600u);

    const QString empty = folder.filePath(u"empty"_s);
    ExternalDatabaseCopyFiles::writePrivate({}, empty);
    EXPECT_EQ(contents(empty), "");
    EXPECT_EQ(permissions(empty), 0600u);

    const QString target = folder.filePath(u"target"_s);
    write(target, "kept");
    const QString link = folder.filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_EQ(test::outcome([&] { ExternalDatabaseCopyFiles::writePrivate("planted", link); }),
              replacedByLink);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
    EXPECT_EQ(contents(target), "kept");
    EXPECT_EQ(leftovers(folder, {u"notes.txt"_s, u"empty"_s, u"target"_s, u"link"_s}), QStringList{});
}

struct RestoreRun
{
    QString outcome;
    QStringList leftovers;
};

RestoreRun restoreWith(const QString &script, double timeout,
                       const std::function<void(QTemporaryDir &)> &setUp = {}, CancellationToken cancel = {})
{
    QTemporaryDir folder;
    write(folder.filePath(u"backup.sql"_s), "INSERT INTO t VALUES (1);\n");
    QString backup = folder.filePath(u"backup.sql"_s);
    if (setUp) {
        setUp(folder);
    }
    if (QFileInfo::exists(folder.filePath(u"alias.sql"_s))) {
        backup = folder.filePath(u"alias.sql"_s);
    }
    const QStringList arguments{u"-c"_s, u"cd \"$1\" && "_s + script, u"restore"_s, folder.path()};
    RestoreRun run;
    run.outcome = test::outcome([&] {
        test::awaitWithin(
            ExternalDatabaseCopyFiles::restore(u"/bin/sh"_s, arguments, backup, timeout, cancel));
    });
    run.leftovers = leftovers(folder, {u"backup.sql"_s, u"alias.sql"_s, u"received"_s, u"started"_s});
    if (QFileInfo::exists(folder.filePath(u"received"_s))) {
        run.leftovers << u"received:"_s + QString::fromUtf8(contents(folder.filePath(u"received"_s)));
    }
    if (QFileInfo::exists(folder.filePath(u"started"_s))) {
        run.leftovers << u"started"_s;
    }
    return run;
}

TEST(ExternalDatabaseCopyFiles, RestoreStreamsTheBackupAndHidesTheClientsErrors)
{
    const RestoreRun done = restoreWith(u"cat > received; echo secret >&2"_s, 30);
    EXPECT_EQ(done.outcome, u"ok"_s);
    EXPECT_EQ(done.leftovers, QStringList{u"received:INSERT INTO t VALUES (1);\n"_s});

    const RestoreRun rejected = restoreWith(u"echo 'secret row' >&2; exit 4"_s, 30);
    EXPECT_EQ(rejected.outcome,
              u"The database rejected part of the logical backup (status 4). The original is "
              u"unchanged; the backup was retained for recovery."_s);
    EXPECT_EQ(rejected.leftovers, QStringList{});
}

TEST(ExternalDatabaseCopyFiles, RestoreRefusesALinkedBackupAndStopsOnTimeOrCancellation)
{
    const RestoreRun linked = restoreWith(u"touch started"_s, 30, [](QTemporaryDir &folder) {
        QFile::link(folder.filePath(u"backup.sql"_s), folder.filePath(u"alias.sql"_s));
    });
    EXPECT_EQ(linked.outcome, u"The logical backup is not a regular file."_s);
    EXPECT_EQ(linked.leftovers, QStringList{});

    CancellationToken early;
    early.cancel();
    const RestoreRun notStarted = restoreWith(u"touch started"_s, 30, {}, early);
    EXPECT_EQ(notStarted.outcome, u"cancelled"_s);
    EXPECT_EQ(notStarted.leftovers, QStringList{});

    // The sleep runs in a child of the shell: the whole tree must go, or the test would wait 60 s.
    const RestoreRun late = restoreWith(u"sleep 60; :"_s, 0.3);
    EXPECT_EQ(
        late.outcome,
        u"Restoring took longer than 30 minutes. The source is unchanged; recovery files were retained."_s);
    EXPECT_EQ(late.leftovers, QStringList{});

    CancellationToken midway;
    QTimer::singleShot(300, [midway] { midway.cancel(); });
    const RestoreRun cancelled = restoreWith(u"sleep 60; :"_s, 30, {}, midway);
    EXPECT_EQ(cancelled.outcome, u"cancelled"_s);
}

} // namespace
} // namespace kiv
