#include "core/foundation/StagingFolder.h"

#include "core/foundation/FolderRemoval.h"

#include <sys/stat.h>

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(StagingFolder, RemovesFoldersItsOwnerCannotWriteOrSearch)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir parent;
    {
        const StagingFolder staging(parent.path(), QStringLiteral(".staging-"));
        for (const char *folder : {"/sealed/inner", "/locked"}) {
            ASSERT_TRUE(QDir().mkpath(staging.path() + folder));
        }
        test::writeFile(staging.path() + "/sealed/inner/file", "x");
        test::writeFile(staging.path() + "/locked/file", "x");
        chmod(QFile::encodeName(staging.path() + "/sealed/inner").constData(), 0);
        chmod(QFile::encodeName(staging.path() + "/sealed").constData(), 0);
        chmod(QFile::encodeName(staging.path() + "/locked").constData(), 0555);
    }
    EXPECT_TRUE(QDir(parent.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST(FolderRemoval, NeverTakesTheWorkingFolderForAnEmptyOrRelativePath)
{
    // A staging folder released after its content was renamed away leaves an empty path behind;
    // removing "" as a folder used to remove the working folder with everything in it.
    const QTemporaryDir working;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("inner")));
    QFile kept(working.filePath(QStringLiteral("inner/kept")));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();

    EXPECT_TRUE(removeFolderTree(QString()));
    EXPECT_FALSE(removeFolderTree(QStringLiteral("inner")));
    EXPECT_TRUE(QFile::exists(working.filePath(QStringLiteral("inner/kept"))));
    {
        StagingFolder staging(working.path(), QStringLiteral(".stage-"));
        ASSERT_EQ(::rename(QFile::encodeName(staging.path()).constData(),
                           QFile::encodeName(working.filePath(QStringLiteral("moved"))).constData()),
                  0);
        staging.release();
    }
    EXPECT_TRUE(QFileInfo::exists(working.filePath(QStringLiteral("moved"))));
    EXPECT_TRUE(QFile::exists(working.filePath(QStringLiteral("inner/kept"))));

    EXPECT_TRUE(removeFolderTree(working.filePath(QStringLiteral("inner"))));
    EXPECT_FALSE(QFileInfo::exists(working.filePath(QStringLiteral("inner"))));
    ASSERT_TRUE(QDir::setCurrent(previous));
}

} // namespace
} // namespace kiv
