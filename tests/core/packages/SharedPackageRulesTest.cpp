// The rules every package road must apply alike: whatever road a package comes by, the same
// system version, path and folder cases pass or fail.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/packages/archives/ProgramCheck.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/packages/services/ServicePackageFiles.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/ServicePackageFixture.h"
#include "platform/host/HostPlatform.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

/// One road's view of the shared rules.
struct Road
{
    const char *name;
    std::function<bool(const QString &minimum, const HostPlatform &host)> runsOn;
    std::function<bool(const QString &path)> isSafePath;
    qsizetype longestPath;
    /// The first folder below the data root that the road keeps its packages in.
    QString firstFolder;
    std::function<void(const QString &root)> prepareFolders;
    std::function<void(const QString &root)> checkFolders;
};

const QString serviceFolder = QStringLiteral("/tools/service-runtimes/mysql");

std::vector<Road> roads()
{
    const QString architecture = HostPlatform::current().architecture;
    return {
        Road{
            .name = "php",
            .runsOn =
                [architecture](const QString &minimum, const HostPlatform &host) {
                    PrebuiltPHPDownload::Package package;
                    package.architecture = architecture;
                    package.minimumMacOS = minimum;
                    return PrebuiltPHPDownload::compatible(package, host);
                },
            .isSafePath = [](const QString &path) { return PrebuiltPHPDownload::isSafeRelativePath(path); },
            .longestPath = 511,
            .firstFolder = QStringLiteral("cache"),
            .prepareFolders =
                [](const QString &root) {
                    PrebuiltPHPDownload::ownedFolder(root, PrebuiltPHPDownload::cacheComponents(root), true);
                },
            .checkFolders =
                [](const QString &root) {
                    try {
                        PrebuiltPHPDownload::cached(QStringLiteral("8.3.0"), root, {});
                    } catch (const std::system_error &) {
                        // No entry yet: its receipt is missing, so the folders above it passed.
                    }
                },
        },
        Road{
            .name = "bun",
            .runsOn =
                [architecture](const QString &minimum, const HostPlatform &host) {
                    PrebuiltBunDownload::Package package =
                        test::BunPackageFixture::package(QStringLiteral("1.2.3"), architecture);
                    package.minimumMacOS = minimum;
                    return PrebuiltBunDownload::compatible(package, host);
                },
            .isSafePath = [](const QString &path) { return PrebuiltBunDownload::safePath(path); },
            .longestPath = 511,
            .firstFolder = QStringLiteral("runtimes"),
            .prepareFolders =
                [](const QString &root) {
                    PrebuiltBunDownload::ownedDirectory(
                        root, {QStringLiteral("runtimes"), QStringLiteral("bun")}, true);
                },
            .checkFolders =
                [](const QString &root) {
                    PrebuiltBunDownload::ownedDirectory(
                        root, {QStringLiteral("runtimes"), QStringLiteral("bun")}, false);
                },
        },
        Road{
            .name = "services",
            .runsOn =
                [](const QString &minimum, const HostPlatform &host) {
                    PrebuiltServiceDownload::Package package =
                        test::ServicePackageFixture::package(ServiceKind::mysql, QStringLiteral("8.0.40"));
                    package.minimumMacOS = minimum;
                    return PrebuiltServiceDownload::compatible(package, host);
                },
            .isSafePath = [](const QString &path) { return PrebuiltServiceDownload::safePath(path); },
            .longestPath = 1'023,
            .firstFolder = QStringLiteral("tools"),
            .prepareFolders =
                [](const QString &root) { ServicePackageFiles::createDirectory(root + serviceFolder, root); },
            .checkFolders =
                [](const QString &root) {
                    ServicePackageFiles::requireDirectory(root + serviceFolder, root);
                },
        },
    };
}

bool refuses(const std::function<void(const QString &)> &operation, const QString &root)
{
    try {
        operation(root);
    } catch (const KIVError &) {
        return true;
    }
    return false;
}

TEST(SharedPackageRules, CompareTheSystemVersionAlike)
{
    struct Case
    {
        const char *label;
        QString hostVersion;
        QString minimum;
        bool runs;
    };
    const Case cases[] = {
        {"three-part minimum on a two-part host", QStringLiteral("2.36"), QStringLiteral("2.36.0"), true},
        {"two-part minimum on a two-part host", QStringLiteral("2.36"), QStringLiteral("2.36"), true},
        {"older minimum", QStringLiteral("2.36"), QStringLiteral("2.31.9"), true},
        {"newer patch", QStringLiteral("2.36"), QStringLiteral("2.36.1"), false},
        {"newer minor by value", QStringLiteral("2.9"), QStringLiteral("2.10"), false},
    };
    const QString architecture = HostPlatform::current().architecture;
    for (const Road &road : roads()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.label);
            const HostPlatform host =
                HostPlatform::make(QStringLiteral("linux"), architecture, c.hostVersion);
            EXPECT_EQ(road.runsOn(c.minimum, host), c.runs);
        }
        const HostPlatform otherSystem =
            HostPlatform::make(QStringLiteral("macos"), architecture, QStringLiteral("99"));
        EXPECT_FALSE(road.runsOn(QStringLiteral("2.36"), otherSystem)) << road.name;
    }
}

TEST(SharedPackageRules, JudgeRelativePathsAlike)
{
    struct Case
    {
        const char *label;
        QString path;
        bool safe;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("bin/php"), true},
        {"dotted name", QStringLiteral("share/a.b/c..d"), true},
        {"non-ASCII", QStringLiteral("licenses/é"), true},
        {"empty", QString(), false},
        {"absolute", QStringLiteral("/bin/php"), false},
        {"trailing slash", QStringLiteral("bin/"), false},
        {"doubled slash", QStringLiteral("bin//php"), false},
        {"dot piece", QStringLiteral("bin/./php"), false},
        {"dot-dot piece", QStringLiteral("bin/../../etc"), false},
        {"backslash", QStringLiteral("bin\\php"), false},
        {"percent", QStringLiteral("bin/%2e%2e"), false},
        {"colon", QStringLiteral("c:php"), false},
        {"question mark", QStringLiteral("bin/php?"), false},
        {"hash", QStringLiteral("bin/php#"), false},
        {"line feed", QStringLiteral("bin/php\n"), false},
        {"tab", QStringLiteral("bin/\tphp"), false},
        {"next line", QStringLiteral("bin/\u0085php"), false},
        {"line separator", QStringLiteral("bin/\u2028php"), false},
    };
    for (const Road &road : roads()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.label);
            EXPECT_EQ(road.isSafePath(c.path), c.safe);
        }
        // Each catalogue names its own limit in UTF-8 bytes; the rule around it is the same.
        const QString longest = QStringLiteral("a/") + QString(road.longestPath - 2, u'b');
        EXPECT_TRUE(road.isSafePath(longest)) << road.name;
        EXPECT_FALSE(road.isSafePath(longest + u'b')) << road.name;
        EXPECT_FALSE(road.isSafePath(QString(road.longestPath / 2 + 1, QChar(0x00e9)))) << road.name;
    }
}

TEST(SharedPackageRules, RefuseFoldersOthersCanChange)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    for (const Road &road : roads()) {
        SCOPED_TRACE(road.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString root = home.filePath(QStringLiteral("data"));
        road.prepareFolders(root);
        road.checkFolders(root);

        const QString first = root + u'/' + road.firstFolder;
        ASSERT_EQ(chmod(QFile::encodeName(first).constData(), 0770), 0);
        EXPECT_TRUE(refuses(road.prepareFolders, root)) << "group-writable folder below the root";
        EXPECT_TRUE(refuses(road.checkFolders, root)) << "group-writable folder below the root";
        ASSERT_EQ(chmod(QFile::encodeName(first).constData(), 0700), 0);

        ASSERT_EQ(chmod(QFile::encodeName(root).constData(), 0722), 0);
        EXPECT_TRUE(refuses(road.prepareFolders, root)) << "data root writable by others";
        ASSERT_EQ(chmod(QFile::encodeName(root).constData(), 0700), 0);

        if (test::isRoot()) {
            ASSERT_EQ(chown(QFile::encodeName(first).constData(), 65534, 65534), 0);
            EXPECT_TRUE(refuses(road.prepareFolders, root)) << "folder below the root of another user";
            EXPECT_TRUE(refuses(road.checkFolders, root)) << "folder below the root of another user";
        } else {
            // Unprivileged, a folder of another user is one that already exists: the system's own.
            EXPECT_TRUE(refuses(road.checkFolders, QStringLiteral("/usr"))) << "data root of another user";
            EXPECT_TRUE(refuses(road.prepareFolders, QStringLiteral("/usr"))) << "data root of another user";
        }
    }
}

TEST(SharedPackageRules, NeverWaitOnAPipeInAFilesPlace)
{
    // Opened for reading without a writer, a pipe would hold the reading thread for good.
    QTemporaryDir folder;
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const auto refuses = [](const std::function<void()> &read) {
        try {
            read();
        } catch (const KIVError &) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refuses([&] { ProgramCheck::validateFile(pipe, QStringLiteral("x86_64"), false); }));
    EXPECT_TRUE(refuses([&] { (void)ServicePackageFiles::digest(pipe); }));
}

} // namespace
} // namespace kiv
