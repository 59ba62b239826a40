#include "core/php/PHPConfiguration.h"

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(PHPConfiguration, WritesPrivateFilesWhole)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("receipt.json"));
    test::writeFile(path, "old content that is longer than the new one", 0644);

    PHPConfiguration::writePrivate("{}", path);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{}"));
    struct stat status
    {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              1);

    EXPECT_THROW(
        PHPConfiguration::writePrivate("{}", folder.filePath(QStringLiteral("missing/receipt.json"))),
        std::system_error);
}

} // namespace
} // namespace kiv
