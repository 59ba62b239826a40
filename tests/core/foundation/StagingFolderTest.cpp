#include "core/foundation/StagingFolder.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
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

} // namespace
} // namespace kiv
