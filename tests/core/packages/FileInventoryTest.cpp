#include "core/packages/archives/FileInventory.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// Rules of another kind of package: small limits, messages and a reader of its own, no
/// ownership demand, links refused by the reader.
FileInventory::Rules cacheRules()
{
    return {
        .deepestLevel = 1,
        .largestEntryCount = 4,
        .largestTotalBytes = 10,
        .skippedTopLevelFile = "receipt.json",
        .unsafeFolder = "bad folder",
        .tooManyEntries = "too many",
        .unreadableEntry = "unreadable",
        .readFile =
            [](const QString &path, const struct stat &status, std::int64_t remaining) {
                if (S_ISLNK(status.st_mode)) {
                    throw KIVError("link");
                }
                if (!S_ISREG(status.st_mode) || status.st_size > remaining) {
                    throw KIVError("too big");
                }
                QFile file(path);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            },
    };
}

QString failureOf(const QString &folder)
{
    try {
        FileInventory::digests(folder, cacheRules());
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(FileInventory, AppliesTheLimitsAndMessagesOfItsRules)
{
    struct Case
    {
        const char *label;
        std::vector<std::pair<QString, QByteArray>> files;
        QString failure;
    };
    const Case cases[] = {
        {"within every limit", {{"a", "12345"}, {"d/b", "12345"}, {"receipt.json", "not counted"}}, ""},
        {"one byte over the budget", {{"a", "123456"}, {"d/b", "12345"}}, "too big"},
        {"one folder too deep", {{"d/e/f", ""}}, "bad folder"},
        {"one entry too many", {{"a", ""}, {"b", ""}, {"c", ""}, {"d/e", ""}}, "too many"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QTemporaryDir folder;
        for (const auto &[relative, content] : c.files) {
            test::writeFile(folder.filePath(relative), content);
        }
        EXPECT_EQ(failureOf(folder.path()), c.failure);
    }

    const QTemporaryDir withLink;
    QFile::link("/etc/hostname", withLink.filePath("link"));
    EXPECT_EQ(failureOf(withLink.path()), "link");
    EXPECT_EQ(failureOf(withLink.filePath("link")), "bad folder");
}

} // namespace
} // namespace kiv
