#include "core/php/PHPConfiguration.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/php/PHPConfigurationMetadata.h"
#include "core/software/RuntimeInstallation.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

/// A hand-made profile for `executable` under `root`, complete as a preparation leaves it.
QString makeProfile(const DataRoot &root, const QString &executable, int schemaVersion = 1)
{
    const QString folder = PHPConfiguration::profileDirectory(executable, root);
    for (const char *sub : {"conf.d", "extensions", "settings"}) {
        QDir().mkpath(folder + QLatin1Char('/') + QLatin1String(sub));
    }
    test::writeFile(folder + QStringLiteral("/php.ini"), "; ini\n", 0600);
    test::writeFile(folder + QStringLiteral("/settings/marlo.ini"), "; settings\n", 0600);
    PHPConfigurationMetadata metadata{.executable = executable, .version = QStringLiteral("8.2.7")};
    metadata.schemaVersion = schemaVersion;
    test::writeFile(folder + QStringLiteral("/profile.json"),
                    QByteArray::fromStdString(nlohmann::json(metadata).dump()), 0600);
    return folder;
}

TEST(PHPConfiguration, NamesTheProfileAfterTheRealExecutable)
{
    QTemporaryDir folder;
    const QString real = folder.filePath(QStringLiteral("bin/php"));
    test::writeFile(real, "#!/bin/sh\n", 0755);
    const QString link = folder.filePath(QStringLiteral("php-link"));
    ASSERT_TRUE(QFile::link(real, link));
    const DataRoot root(folder.filePath(QStringLiteral("root")));
    const QString profile = makeProfile(root, real);

    EXPECT_EQ(profile,
              root.path() + QStringLiteral("/php/configurations/") + Sha256::hexDigest(real.toUtf8()));
    const std::optional<PHPConfigurationProfile> throughLink = PHPConfiguration::existingProfile(link, root);
    ASSERT_TRUE(throughLink);
    EXPECT_EQ(throughLink->directory, profile);
    EXPECT_EQ(throughLink->executable, real);

    const EnvironmentMap environment = PHPConfiguration::environment(real, root);
    ASSERT_EQ(environment.size(), 2u);
    EXPECT_EQ(environment.at(QStringLiteral("PHPRC")), profile + QStringLiteral("/php.ini"));
    const QStringList scanned = environment.at(QStringLiteral("PHP_INI_SCAN_DIR")).split(u':');
    EXPECT_EQ(
        scanned,
        (QStringList{profile + QStringLiteral("/conf.d"), profile + QStringLiteral("/extensions"),
                     root.path() + QStringLiteral("/php/defaults"), profile + QStringLiteral("/settings")}));

    // Other families never look at the disk; a runtime without a profile has no environment.
    const RuntimeInstallation node{.family = RuntimeFamily::node, .executablePath = real};
    EXPECT_TRUE(PHPConfiguration::environment(node, DataRoot(QStringLiteral("/nonexistent"))).empty());
    EXPECT_TRUE(PHPConfiguration::environment(folder.filePath(QStringLiteral("other")), root).empty());
}

TEST(PHPConfiguration, RefusesProfilesThatAreNotThisRuntimes)
{
    const QString differentRuntime = QStringLiteral(
        "This PHP configuration belongs to a different runtime. Restore its profile before continuing.");
    const QString replaced =
        QStringLiteral("The PHP configuration directory was replaced. Restore it before continuing.");
    QTemporaryDir folder;
    const QString php = folder.filePath(QStringLiteral("php"));
    test::writeFile(php, "", 0755);

    struct Case
    {
        const char *label;
        std::function<void(const DataRoot &)> damage;
        QString expected;
    };
    const Case cases[] = {
        {"schema 2", [&](const DataRoot &root) { makeProfile(root, php, 2); }, differentRuntime},
        {"copied from another runtime",
         [&](const DataRoot &root) {
             const QString other = makeProfile(root, QStringLiteral("/usr/bin/php-other"));
             QDir().rename(other, PHPConfiguration::profileDirectory(php, root));
         },
         differentRuntime},
        {"conf.d is a link",
         [&](const DataRoot &root) {
             const QString profile = makeProfile(root, php);
             QDir(profile + QStringLiteral("/conf.d")).removeRecursively();
             QFile::link(folder.path(), profile + QStringLiteral("/conf.d"));
         },
         replaced},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const DataRoot root(folder.filePath(QStringLiteral("root%1").arg(index++)));
        c.damage(root);
        EXPECT_EQ(test::failure([&] { PHPConfiguration::existingProfile(php, root); }), c.expected);
        EXPECT_EQ(test::failure([&] { PHPConfiguration::environment(php, root); }), c.expected);
    }
}

TEST(PHPConfiguration, AcceptsOnlyTheWholeNumberOneAsSchema)
{
    QTemporaryDir folder;
    const QString php = folder.filePath(QStringLiteral("php"));
    test::writeFile(php, "", 0755);
    const QString differentRuntime = QStringLiteral(
        "This PHP configuration belongs to a different runtime. Restore its profile before continuing.");
    const QString damaged = QStringLiteral("The PHP configuration profile record %1/profile.json is damaged. "
                                           "Restore its profile before continuing.");
    // Numbers a narrowing read would take for 1; none of them may open the profile.
    struct Case
    {
        const char *schema;
        bool isRecord;
    };
    const Case refused[] = {{"1.5", false}, {"4294967297", true}, {"18446744073709551617", false},
                            {"1.0", false}, {"\"1\"", false},     {"true", false}};
    int index = 0;
    for (const auto &[schema, isRecord] : refused) {
        SCOPED_TRACE(schema);
        const DataRoot root(folder.filePath(QStringLiteral("root%1").arg(index++)));
        const QString profile = makeProfile(root, php);
        const QString metadataPath = profile + QStringLiteral("/profile.json");
        QFile metadata(metadataPath);
        ASSERT_TRUE(metadata.open(QIODevice::ReadOnly));
        QByteArray text = metadata.readAll();
        metadata.close();
        text.replace("\"schemaVersion\":1", QByteArray("\"schemaVersion\":") + schema);
        ASSERT_TRUE(text.contains(schema));
        QFile::remove(metadataPath);
        test::writeFile(metadataPath, text, 0600);
        EXPECT_EQ(test::failure([&] { PHPConfiguration::existingProfile(php, root); }),
                  isRecord ? differentRuntime : damaged.arg(profile));
    }
    // Bytes that are not JSON at all get the same sentence.
    const DataRoot broken(folder.filePath(QStringLiteral("broken")));
    const QString profile = makeProfile(broken, php);
    QFile::remove(profile + QStringLiteral("/profile.json"));
    test::writeFile(profile + QStringLiteral("/profile.json"), "{\"schemaVersion\":", 0600);
    EXPECT_EQ(test::failure([&] { PHPConfiguration::existingProfile(php, broken); }), damaged.arg(profile));
    const DataRoot root(folder.filePath(QStringLiteral("whole")));
    makeProfile(root, php);
    EXPECT_TRUE(PHPConfiguration::existingProfile(php, root));
}

TEST(PHPConfiguration, ReadsOnlyBoundedRegularFiles)
{
    const QString notBounded =
        QStringLiteral("PHP configuration files must be regular files smaller than 2 MB.");
    QTemporaryDir folder;
    const QString largest = folder.filePath(QStringLiteral("largest.ini"));
    test::writeFile(largest, QByteArray(2'000'000, 'a'));
    EXPECT_EQ(PHPConfiguration::boundedData(largest).size(), 2'000'000);

    const QString larger = folder.filePath(QStringLiteral("larger.ini"));
    test::writeFile(larger, QByteArray(2'000'001, 'a'));
    EXPECT_EQ(test::failure([&] { PHPConfiguration::boundedData(larger); }), notBounded);

    const QString link = folder.filePath(QStringLiteral("link.ini"));
    ASSERT_TRUE(QFile::link(largest, link));
    EXPECT_EQ(test::failure([&] { PHPConfiguration::boundedData(link); }), notBounded);
    EXPECT_EQ(test::failure([&] { PHPConfiguration::boundedData(folder.path()); }), notBounded);
    EXPECT_THROW(PHPConfiguration::boundedData(folder.filePath(QStringLiteral("missing.ini"))),
                 std::system_error);
}

TEST(PHPConfiguration, WritesPrivateFilesWhole)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("receipt.json"));
    test::writeFile(path, "old content that is longer than the new one", 0644);

    PHPConfiguration::writePrivate("{}", path);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{}"));
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              1);

    EXPECT_THROW(
        PHPConfiguration::writePrivate("{}", folder.filePath(QStringLiteral("missing/receipt.json"))),
        std::system_error);

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

} // namespace
} // namespace kiv
