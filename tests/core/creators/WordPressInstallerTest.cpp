#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "core/creators/PrivateFile.h"
#include "core/creators/WordPressInstaller.h"
#include "core/creators/WordPressProjectOptions.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString accountError = QStringLiteral("Enter a site title, administrator username, email address, and "
                                            "a password of at least eight characters.");

TEST(WordPressProjectOptions, ValidatesEachRuleInOrder)
{
    QTemporaryDir parent;
    const WordPressProjectOptions valid{.name = QStringLiteral("blog"),
                                        .parentDirectory = parent.path(),
                                        .title = QStringLiteral("My Blog"),
                                        .administrator = QStringLiteral("admin"),
                                        .email = QStringLiteral("me@example.test"),
                                        .password = QStringLiteral("secret-pass")};
    struct Case
    {
        const char *label;
        std::function<void(WordPressProjectOptions &)> change;
        QString expected;
    };
    const QString nameError =
        QStringLiteral("Use lowercase letters, numbers and hyphens for the project name.");
    const Case cases[] = {
        {"valid", [](auto &) {}, QStringLiteral("ok")},
        {"63 characters", [](auto &o) { o.name = QString(63, u'a'); }, QStringLiteral("ok")},
        {"64 characters", [](auto &o) { o.name = QString(64, u'a'); }, nameError},
        {"leading hyphen", [](auto &o) { o.name = QStringLiteral("-blog"); }, nameError},
        {"capital", [](auto &o) { o.name = QStringLiteral("Blog"); }, nameError},
        {"underscore", [](auto &o) { o.name = QStringLiteral("my_blog"); }, nameError},
        {"blank title", [](auto &o) { o.title = QStringLiteral("   "); }, accountError},
        {"200 characters with spaces", [](auto &o) { o.title = u' ' + QString(198, u't') + u' '; },
         QStringLiteral("ok")},
        {"201 characters", [](auto &o) { o.title = QString(201, u't'); }, accountError},
        {"administrator with space", [](auto &o) { o.administrator = QStringLiteral("the admin"); },
         accountError},
        {"administrator of 61", [](auto &o) { o.administrator = QString(61, u'a'); }, accountError},
        {"administrator as address", [](auto &o) { o.administrator = QStringLiteral("me@example.test"); },
         QStringLiteral("ok")},
        {"address without dot", [](auto &o) { o.email = QStringLiteral("me@example"); }, accountError},
        {"address with space", [](auto &o) { o.email = QStringLiteral("m e@example.test"); }, accountError},
        {"two at-signs", [](auto &o) { o.email = QStringLiteral("me@x@example.test"); }, accountError},
        {"address of 255", [](auto &o) { o.email = QString(243, u'm') + QStringLiteral("@example.test"); },
         accountError},
        {"password of 7", [](auto &o) { o.password = QString(7, u'p'); }, accountError},
        {"password of 256", [](auto &o) { o.password = QString(256, u'p'); }, QStringLiteral("ok")},
        {"password of 257", [](auto &o) { o.password = QString(257, u'p'); }, accountError},
        {"password with zero-width space", [](auto &o) { o.password = QStringLiteral("secret\u200Bpass"); },
         accountError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WordPressProjectOptions options = valid;
        c.change(options);
        EXPECT_EQ(test::outcome([&] { options.validate(); }), c.expected);
    }
    test::writeFile(parent.filePath(QStringLiteral("blog")), "a file, not a folder");
    EXPECT_EQ(
        test::outcome([&] { valid.validate(); }),
        QStringLiteral("A folder with that name already exists. Existing projects are never replaced."));
    QFile::remove(parent.filePath(QStringLiteral("blog")));
    EXPECT_EQ(test::outcome([&] { valid.validate(); }), QStringLiteral("ok"));
}

class WordPressInstallerTest : public ::testing::Test
{
protected:
    WordPressInstaller::Context context() const
    {
        return WordPressInstaller::Context{
            .root = DataRoot(m_root.path()),
            .hosts = {.releaseService = test::LoopbackPackageOrigin::primaryHost,
                      .web = QStringLiteral("web.kiv.test"),
                      .downloads = test::LoopbackPackageOrigin::otherHost},
            .session = m_origin.sessionConfiguration(),
        };
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin{m_served.path()};
};

TEST_F(WordPressInstallerTest, TakesTheFirstUpgradeOfferFromTheReleaseService)
{
    WordPressInstaller installer(context());
    const QString stable = QStringLiteral("WordPress's release catalog did not contain a stable download.");
    const QByteArray trusted = R"("download":"https://elsewhere.kiv.test/wordpress-6.8.1.zip")";
    struct Case
    {
        const char *label;
        QByteArray catalog;
        QString expected;
    };
    const Case cases[] = {
        {"development first",
         R"({"offers":[{"response":"development","current":"6.9","download":"https://x.test/a.zip"},)"
         R"({"response":"upgrade","current":"6.8.1",)" +
             trusted + "}]}",
         QStringLiteral("6.8.1 https://elsewhere.kiv.test/wordpress-6.8.1.zip")},
        {"first upgrade a preview",
         R"({"offers":[{"response":"upgrade","current":"6.9-RC1",)" + trusted +
             R"(},{"response":"upgrade","current":"6.8.1",)" + trusted + "}]}",
         stable},
        {"empty offers", R"({"offers":[]})", stable},
        {"plain http",
         R"({"offers":[{"response":"upgrade","current":"6.8","download":"http://elsewhere.kiv.test/w.zip"}]})",
         stable},
        {"user name",
         R"({"offers":[{"response":"upgrade","current":"6.8","download":"https://u@elsewhere.kiv.test/w.zip"}]})",
         stable},
        {"explicit port",
         R"({"offers":[{"response":"upgrade","current":"6.8","download":"https://web.kiv.test:8443/w.zip"}]})",
         QStringLiteral("6.8 https://web.kiv.test:8443/w.zip")},
        {"no offers", R"({"other":[]})", QStringLiteral("json error")},
        {"offer without download", R"({"offers":[{"response":"upgrade","current":"6.8"}]})",
         QStringLiteral("json error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WordPressInstaller::Release release;
        const QString result = test::outcome([&] { release = installer.releaseFromCatalog(c.catalog); });
        EXPECT_EQ(result == QStringLiteral("ok") ? release.version + u' ' + release.download.toString()
                                                 : result,
                  c.expected);
    }

    m_origin.setFault(
        QStringLiteral("/core/version-check/1.7/"),
        test::LoopbackPackageOrigin::Fault{.body = R"({"offers":[{"response":"upgrade","current":"6.8.1",)" +
                                                   trusted + "}]}"});
    const QString fetched = test::outcome([&] {
        const WordPressInstaller::Release release = test::awaitWithin(installer.latestRelease());
        EXPECT_EQ(release.version, QStringLiteral("6.8.1"));
    });
    EXPECT_EQ(fetched, QStringLiteral("ok"));
    EXPECT_EQ(test::awaitOutcome(installer.fetch(QUrl(QStringLiteral("https://other.kiv.test/w.zip")), 100)),
              QStringLiteral("WordPress downloads must come from the trusted upstream."));
}

TEST(WordPressInstaller, RefusesUnsafeArchiveListings)
{
    const QString unsafe = QStringLiteral("The WordPress archive contains an unsafe path.");
    QString many;
    for (int index = 0; index < 30'000; ++index) {
        many += QStringLiteral("wordpress/f%1\n").arg(index);
    }
    struct Case
    {
        const char *label;
        QString listing;
        QString expected;
    };
    const Case cases[] = {
        {"safe with blank lines", QStringLiteral("wordpress/\n\nwordpress/index.php\n"),
         QStringLiteral("ok")},
        {"doubled slash and three dots", QStringLiteral("wordpress//a/.../b"), QStringLiteral("ok")},
        {"empty", QString(), unsafe},
        {"30,000 lines", many, unsafe},
        {"parent inside", QStringLiteral("wordpress/a/../../etc/passwd"), unsafe},
        {"capital top folder", QStringLiteral("WordPress/index.php"), unsafe},
        {"bare top folder", QStringLiteral("wordpress"), unsafe},
        {"backslash", QStringLiteral("wordpress/a\\b"), unsafe},
        {"carriage return", QStringLiteral("wordpress/a\r"), unsafe},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { WordPressInstaller::validateArchivePaths(c.listing); }), c.expected);
    }
    EXPECT_EQ(WordPressInstaller::sha1Hex("abc"), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(WordPressInstaller, RefusesArchivesDeclaringLinksOrTooMuchDataBeforeUnpacking)
{
    const QString folder = QStringLiteral("drwxr-xr-x  0 0 0 0 Jan  1  2024 wordpress/\n");
    const auto file = [](const char *size, const char *name) {
        return QStringLiteral("-rw-r--r--  0 0 0 %1 Jan  1  2024 wordpress/%2\n")
            .arg(QLatin1String(size), QLatin1String(name));
    };
    const QString tooMuch = QStringLiteral(
        "The WordPress archive declares more than 256 MB of files, more than any WordPress release holds.");
    struct Case
    {
        const char *label;
        QString listing;
        QString expected;
    };
    const Case cases[] = {
        {"folders and files", folder + file("4096", "index.php") + file("255990000", "big.bin"),
         QStringLiteral("ok")},
        {"one member of 3 GiB", folder + file("3221225472", "big.bin"), tooMuch},
        {"members adding up to more", folder + file("200000000", "a.bin") + file("56000001", "b.bin"),
         tooMuch},
        {"a size beyond any number", folder + file("99999999999999999999", "big.bin"),
         QStringLiteral("The WordPress archive contains an unsafe path.")},
        {"link", folder + QStringLiteral("lrwxrwxrwx  0 0 0 0 Jan  1  2024 wordpress/x -> /etc\n"),
         QStringLiteral("The WordPress archive contains unexpected links or special files.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { WordPressInstaller::validateArchiveMembers(c.listing); }), c.expected);
    }
}

/// What PHP makes of a site configuration: its constants, run with the given request host.
nlohmann::json runConfiguration(const QString &folder, const QString &host)
{
    test::writeFile(
        folder + QStringLiteral("/wp-settings.php"),
        "<?php echo json_encode(['DB_HOST' => DB_HOST, 'WP_HOME' => WP_HOME, 'WP_DEBUG' => WP_DEBUG, "
        "'AUTH_KEY' => AUTH_KEY, 'NONCE_SALT' => NONCE_SALT, 'prefix' => $table_prefix]);");
    QProcess php;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!host.isEmpty()) {
        environment.insert(QStringLiteral("HTTP_HOST"), host);
    }
    php.setProcessEnvironment(environment);
    php.start(QStringLiteral("/usr/bin/php8.2"), {folder + QStringLiteral("/wp-config.php")});
    php.waitForFinished(30'000);
    return nlohmann::json::parse(php.readAllStandardOutput().toStdString(), nullptr, false);
}

TEST(WordPressInstaller, WritesASiteConfigurationWithFreshSecrets)
{
    QTemporaryDir folder;
    const QString text = WordPressInstaller::siteConfiguration(QStringLiteral("blog"), 3307);
    EXPECT_EQ(text.count(u'\n'), 11);
    writePrivateFile(text.toUtf8(), folder.filePath(QStringLiteral("wp-config.php")));
    const nlohmann::json fallback = runConfiguration(folder.path(), QString());
    ASSERT_TRUE(fallback.is_object()) << text.toStdString();
    EXPECT_EQ(fallback["DB_HOST"], "127.0.0.1:3307");
    EXPECT_EQ(fallback["WP_HOME"], "http://blog.test");
    EXPECT_EQ(fallback["WP_DEBUG"], true);
    EXPECT_EQ(fallback["prefix"], "wp_");
    const std::string key = fallback["AUTH_KEY"];
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_NE(fallback["AUTH_KEY"], fallback["NONCE_SALT"]);
    EXPECT_EQ(runConfiguration(folder.path(), QStringLiteral("blog.test:8443"))["WP_HOME"],
              "http://blog.test:8443");
    EXPECT_EQ(runConfiguration(folder.path(), QStringLiteral("evil.test/<script>"))["WP_HOME"],
              "http://blog.test");
    EXPECT_NE(WordPressInstaller::siteConfiguration(QStringLiteral("blog"), 3307), text);
}

TEST(PrivateFile, ReplacesAFileWholeAndLeavesItOwnerOnly)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("wp-config.php"));
    test::writeFile(path, "old and longer content", 0644);
    writePrivateFile("new", path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("new"));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

} // namespace
} // namespace kiv
