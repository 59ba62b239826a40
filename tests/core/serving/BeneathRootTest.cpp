#include "core/serving/BeneathRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class BeneathRootTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test::writeFile(root.filePath(QStringLiteral("file.txt")), "file");
        test::writeFile(root.filePath(QStringLiteral("folder/inner.txt")), "inner");
        test::writeFile(outside.filePath(QStringLiteral("secret.txt")), "secret");
        QFile::link(root.filePath(QStringLiteral("file.txt")), root.filePath(QStringLiteral("alias.txt")));
        QFile::link(root.filePath(QStringLiteral("folder")), root.filePath(QStringLiteral("linked")));
        QFile::link(outside.path(), root.filePath(QStringLiteral("away")));
        descriptor = FileDescriptor(::open(QFile::encodeName(root.path()).constData(), O_PATH | O_DIRECTORY));
        ASSERT_TRUE(descriptor.isOpen());
    }

    QTemporaryDir root;
    QTemporaryDir outside;
    FileDescriptor descriptor;
};

QByteArray contentOf(const FileDescriptor &file)
{
    char buffer[64];
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    return count < 0 ? QByteArray() : QByteArray(buffer, count);
}

TEST_F(BeneathRootTest, OpensPlainPathsAndRefusesEveryLinkOnTheWay)
{
    struct Case
    {
        const char *path;
        const char *content; ///< null: nothing is opened
        int error;           ///< errno when nothing is opened; 0: any
    };
    const Case cases[] = {
        {"file.txt", "file", 0},
        {"folder/inner.txt", "inner", 0},
        {"alias.txt", nullptr, ELOOP},
        {"linked/inner.txt", nullptr, ELOOP},
        {"away/secret.txt", nullptr, ELOOP},
        {"missing.txt", nullptr, ENOENT},
        {"folder/missing/x", nullptr, ENOENT},
        {"file.txt/x", nullptr, ENOTDIR},
        {"../file.txt", nullptr, 0},
    };
    for (const bool walking : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(walking ? "walk " : "open ") + c.path);
            errno = 0;
            const FileDescriptor file = walking ? BeneathRoot::walk(descriptor.get(), c.path, O_RDONLY)
                                                : BeneathRoot::open(descriptor.get(), c.path, O_RDONLY);
            const int error = errno;
            if (c.content) {
                ASSERT_TRUE(file.isOpen());
                EXPECT_EQ(contentOf(file), QByteArray(c.content));
                continue;
            }
            EXPECT_FALSE(file.isOpen());
            if (c.error != 0) {
                EXPECT_EQ(error, c.error);
            }
        }
        const FileDescriptor itself = walking
                                          ? BeneathRoot::walk(descriptor.get(), ".", O_RDONLY | O_DIRECTORY)
                                          : BeneathRoot::open(descriptor.get(), ".", O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(itself.isOpen());
    }
}

} // namespace
} // namespace kiv
