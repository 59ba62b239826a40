#include "core/php/PHPProfileSnapshot.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QByteArray snapshotFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

unsigned modeOf(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(PHPProfileSnapshot, UndoesOnlyWhatTheChangeTouched)
{
    QTemporaryDir folder;
    const QString profile = folder.filePath(QStringLiteral("profile"));
    test::writeFile(profile + QStringLiteral("/php.ini"), "ini", 0600);
    test::writeFile(profile + QStringLiteral("/conf.d/000-source.ini"), "scan", 0644);
    test::writeFile(profile + QStringLiteral("/extensions/a.ini"), "a", 0600);
    test::writeFile(profile + QStringLiteral("/settings/marlo.ini"), "settings", 0600);
    test::writeFile(profile + QStringLiteral("/modules/ab/redis.so"), "binary", 0755);

    const PHPProfileSnapshot earlier = PHPProfileSnapshot::record(profile);
    EXPECT_FALSE(earlier.files.count(QStringLiteral("modules/ab/redis.so")));
    EXPECT_EQ(earlier.files.at(QStringLiteral("conf.d/000-source.ini")).permissions, 0644u);

    // The change: adds a file, deletes a folder with its file, changes a mode, replaces modules.
    test::writeFile(profile + QStringLiteral("/extensions/b.ini"), "b", 0600);
    QDir(profile + QStringLiteral("/conf.d")).removeRecursively();
    chmod(QFile::encodeName(profile + QStringLiteral("/php.ini")).constData(), 0640);
    test::writeFile(profile + QStringLiteral("/modules/ab/redis.so"), "new binary", 0755);
    const PHPProfileSnapshot later = PHPProfileSnapshot::record(profile);
    // Someone else edits a file the change did not touch.
    test::writeFile(profile + QStringLiteral("/settings/marlo.ini"), "user edit", 0600);

    earlier.restore(later);
    EXPECT_FALSE(QFileInfo::exists(profile + QStringLiteral("/extensions/b.ini")));
    EXPECT_EQ(snapshotFileBytes(profile + QStringLiteral("/conf.d/000-source.ini")), QByteArray("scan"));
    EXPECT_EQ(modeOf(profile + QStringLiteral("/conf.d/000-source.ini")), 0644u);
    EXPECT_EQ(modeOf(profile + QStringLiteral("/conf.d")), 0700u);
    EXPECT_EQ(modeOf(profile + QStringLiteral("/php.ini")), 0600u);
    EXPECT_EQ(snapshotFileBytes(profile + QStringLiteral("/settings/marlo.ini")), QByteArray("user edit"));
    EXPECT_EQ(snapshotFileBytes(profile + QStringLiteral("/modules/ab/redis.so")), QByteArray("new binary"));
}

TEST(PHPProfileSnapshot, GivesWayToIndependentEdits)
{
    QTemporaryDir folder;
    const QString profile = folder.filePath(QStringLiteral("profile"));
    test::writeFile(profile + QStringLiteral("/a.ini"), "a", 0600);
    test::writeFile(profile + QStringLiteral("/b.ini"), "b", 0600);
    const PHPProfileSnapshot earlier = PHPProfileSnapshot::record(profile);
    test::writeFile(profile + QStringLiteral("/a.ini"), "changed a", 0600);
    test::writeFile(profile + QStringLiteral("/b.ini"), "changed b", 0600);
    const PHPProfileSnapshot later = PHPProfileSnapshot::record(profile);
    test::writeFile(profile + QStringLiteral("/b.ini"), "edited again", 0600);

    EXPECT_EQ(
        test::failure([&] { earlier.restore(later); }),
        QStringLiteral("PHP configuration changed independently during the operation. Its newer edits were "
                       "preserved."));
    EXPECT_EQ(snapshotFileBytes(profile + QStringLiteral("/a.ini")),
              QByteArray("changed a")); // nothing written
    EXPECT_EQ(test::failure([&] { earlier.restore(PHPProfileSnapshot::record(folder.path())); }),
              QStringLiteral("The PHP configuration transaction belongs to another runtime."));
}

TEST(PHPProfileSnapshot, RecordsOnlyBoundedFolders)
{
    const QString tooManyFiles = QStringLiteral("PHP configuration must contain only bounded regular files.");
    QTemporaryDir folder;
    const QString files = folder.filePath(QStringLiteral("files"));
    for (int index = 0; index < 512; ++index) {
        test::writeFile(files + QStringLiteral("/%1.ini").arg(index), "");
    }
    EXPECT_EQ(PHPProfileSnapshot::record(files).files.size(), 512u);
    test::writeFile(files + QStringLiteral("/512.ini"), "");
    EXPECT_EQ(test::failure([&] { PHPProfileSnapshot::record(files); }), tooManyFiles);

    const QString large = folder.filePath(QStringLiteral("large"));
    for (int index = 0; index < 8; ++index) {
        test::writeFile(large + QStringLiteral("/%1.ini").arg(index), QByteArray(2'000'000, 'x'));
    }
    EXPECT_EQ(PHPProfileSnapshot::record(large).files.size(), 8u); // exactly 16,000,000 bytes
    test::writeFile(large + QStringLiteral("/extra.ini"), "x");
    EXPECT_EQ(test::failure([&] { PHPProfileSnapshot::record(large); }),
              QStringLiteral("PHP configuration exceeds the transaction size limit."));

    const QString linked = folder.filePath(QStringLiteral("linked"));
    test::writeFile(linked + QStringLiteral("/deep/a.ini"), "");
    ASSERT_TRUE(QFile::link(linked + QStringLiteral("/deep/a.ini"), linked + QStringLiteral("/deep/b.ini")));
    EXPECT_EQ(test::failure([&] { PHPProfileSnapshot::record(linked); }),
              QStringLiteral("PHP configuration snapshots cannot contain symbolic links."));
    const QString folderLink = folder.filePath(QStringLiteral("folder-link"));
    ASSERT_TRUE(QFile::link(large, folderLink));
    EXPECT_EQ(test::failure([&] { PHPProfileSnapshot::record(folderLink); }),
              QStringLiteral("A PHP configuration folder was replaced or nested too deeply."));
    const QString deep = folder.filePath(QStringLiteral("deep"));
    QDir().mkpath(deep + QStringLiteral("/1/2/3/4/5/6/7/8"));
    EXPECT_NO_THROW(PHPProfileSnapshot::record(deep));
    QDir().mkpath(deep + QStringLiteral("/1/2/3/4/5/6/7/8/9"));
    EXPECT_EQ(test::failure([&] { PHPProfileSnapshot::record(deep); }),
              QStringLiteral("A PHP configuration folder was replaced or nested too deeply."));
}

} // namespace
} // namespace kiv
