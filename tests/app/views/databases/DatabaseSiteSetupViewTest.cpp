// The site database sheet over the real site registry: a Laravel project's .env is reviewed and
// rewritten with a private backup; WordPress's wp-config.php the same way.
#include "app/views/databases/DatabaseSiteSetupView.h"
#include "app/shell/AreaContexts.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/support/ErrorLine.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/sites/SiteManager.h"
#include "package-kit/FixturePlaces.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QString password = u"p4ss·word \"quoted\""_s;

ExternalDatabaseConnection mariaDB(std::int64_t port = 3307)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Shop MariaDB"_s, ServiceKind::mariaDB,
                                            u"127.0.0.1"_s, port, std::nullopt, u"shop"_s, std::nullopt,
                                            u"Other"_s);
}

QStringList entries(const QComboBox &box)
{
    QStringList items;
    for (int index = 0; index < box.count(); ++index) {
        items << box.itemText(index);
    }
    return items;
}

QByteArray siteSetupFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QByteArray laravelEnv = "APP_NAME=Shop\nDB_CONNECTION=sqlite\nDB_HOST=127.0.0.1\nDB_PORT=3306\n"
                              "DB_DATABASE=old\nDB_USERNAME=root\nDB_PASSWORD=old-secret\n";

TEST(DatabaseSiteSetupView, OffersOnlyLaravelAndPHPSitesAndPreselectsTheFirstSiteAndDatabase)
{
    test::ModelInHome home;
    home.load();
    home.addSite(u"landing"_s, {{u"index.html"_s, "<p>hi</p>"}});
    home.addSite(u"shop"_s,
                 {{u"artisan"_s, "<?php\n"}, {u"public/index.php"_s, "<?php\n"}, {u".env"_s, laravelEnv}});
    home.addProxy(u"api"_s, u"http://127.0.0.1:9"_s);
    home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 1;"}});

    DatabaseSiteSetupView sheet(databaseSheetContextOf(home.model()), mariaDB(), password,
                                {u"shop"_s, u"analytics"_s});
    auto *site = sheet.findChild<QComboBox *>(u"siteChoice"_s);
    auto *database = sheet.findChild<QComboBox *>(u"databaseChoice"_s);
    EXPECT_EQ(entries(*site), (QStringList{u"Choose a site"_s, u"shop"_s, u"blog"_s}));
    EXPECT_EQ(site->currentText(), u"shop"_s);
    EXPECT_EQ(database->currentText(), u"shop"_s);
    QPushButton *primary = test::buttonNamed(sheet, u"siteSetupPrimary"_s);
    EXPECT_EQ(primary->text(), u"Review Changes"_s);
    EXPECT_TRUE(primary->isEnabled());
    site->setCurrentIndex(0);
    EXPECT_FALSE(primary->isEnabled());

    // No database offered: nothing to review.
    DatabaseSiteSetupView empty(databaseSheetContextOf(home.model()), mariaDB(), password, {});
    EXPECT_FALSE(test::buttonNamed(empty, u"siteSetupPrimary"_s)->isEnabled());
}

TEST(DatabaseSiteSetupView, WithoutSitesAsksForOneAndTakesASiteAddedWhileOpen)
{
    test::ModelInHome home;
    home.load();
    DatabaseSiteSetupView sheet(databaseSheetContextOf(home.model()), mariaDB(), password, {u"shop"_s});
    EXPECT_TRUE(test::shownTexts(sheet).contains(u"Add a Site First"_s));
    EXPECT_FALSE(test::buttonNamed(sheet, u"siteSetupPrimary"_s)->isEnabled());
    home.addSite(u"shop"_s,
                 {{u"artisan"_s, "<?php\n"}, {u"public/index.php"_s, "<?php\n"}, {u".env"_s, laravelEnv}});
    EXPECT_FALSE(test::shownTexts(sheet).contains(u"Add a Site First"_s));
    // The preselection ran when the sheet was shown, not now.
    EXPECT_EQ(sheet.findChild<QComboBox *>(u"siteChoice"_s)->currentText(), u"Choose a site"_s);
}

TEST(DatabaseSiteSetupView, ReviewsALaravelEnvironmentThenAppliesItWithABackupAndOneActivityLine)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(
        u"shop"_s, {{u"artisan"_s, "<?php\n"}, {u"public/index.php"_s, "<?php\n"}, {u".env"_s, laravelEnv}});
    DatabaseSiteSetupView sheet(databaseSheetContextOf(home.model()), mariaDB(), password, {u"shop"_s});
    sheet.show();
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));
    QPushButton *primary = test::buttonNamed(sheet, u"siteSetupPrimary"_s);
    ASSERT_EQ(primary->text(), u"Apply Changes"_s);
    QStringList shown = test::shownTexts(sheet);
    EXPECT_TRUE(shown.contains(u"shop · .env"_s));
    for (const QString &expected :
         {u"DB_CONNECTION"_s, u"mysql"_s, u"sqlite"_s, u"DB_PORT"_s, u"3307"_s, u"••••••••"_s}) {
        EXPECT_TRUE(shown.contains(expected)) << expected.toStdString();
    }
    // The password, old or new, is never on the sheet.
    EXPECT_TRUE(shown.filter(password).isEmpty());
    EXPECT_TRUE(shown.filter(u"old-secret"_s).isEmpty());
    test::saveScreenshot(sheet, u"databases"_s, u"site-database-review"_s);

    // Back keeps the choice; a second review comes straight back.
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupBack"_s), Qt::LeftButton);
    EXPECT_EQ(test::buttonNamed(sheet, u"siteSetupPrimary"_s)->text(), u"Review Changes"_s);
    EXPECT_EQ(sheet.findChild<QComboBox *>(u"siteChoice"_s)->currentText(), u"shop"_s);
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));

    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));
    shown = test::shownTexts(sheet);
    EXPECT_TRUE(shown.contains(u"Site Connection Updated"_s));
    EXPECT_TRUE(shown.contains(u"Configuration saved"_s));
    EXPECT_NE(test::buttonNamed(sheet, u"showSiteBackup"_s), nullptr);
    EXPECT_NE(test::buttonNamed(sheet, u"siteSetupDone"_s), nullptr);
    const QByteArray written = siteSetupFileBytes(shop.path + u"/.env"_s);
    EXPECT_TRUE(written.contains("DB_CONNECTION=\"mysql\""));
    EXPECT_TRUE(written.contains("DB_PORT=\"3307\""));
    EXPECT_TRUE(written.contains("DB_DATABASE=\"shop\""));
    const QStringList backups =
        test::filesHolding(home.root() + u"/database-project-backups"_s, "DB_PASSWORD=old-secret");
    EXPECT_EQ(backups.size(), 1);
    int lines = 0;
    for (const ActivityItem &item : home->activity()) {
        lines += item.text == u"Updated site database connection"_s && !item.failed;
    }
    EXPECT_EQ(lines, 1);
    test::saveScreenshot(sheet, u"databases"_s, u"site-database-updated"_s);
}

TEST(DatabaseSiteSetupView, AFailedReviewShowsTheCoreSentenceAndStaysOnTheForm)
{
    test::ModelInHome home;
    home.load();
    home.addSite(u"plain"_s, {{u"index.php"_s, "<?php echo 1;"}});
    DatabaseSiteSetupView sheet(databaseSheetContextOf(home.model()), mariaDB(), password, {u"shop"_s});
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));
    EXPECT_EQ(
        sheet.findChild<ErrorLine *>(u"siteSetupError"_s)->message(),
        u"Automatic setup supports Laravel .env files and WordPress wp-config.php files. Use the connection "
        "details to configure this site manually."_s);
    EXPECT_EQ(test::buttonNamed(sheet, u"siteSetupPrimary"_s)->text(), u"Review Changes"_s);
    EXPECT_TRUE(home->activity().empty() ||
                home->activity().front().text != u"Updated site database connection"_s);
}

/// The folder with "wordpress.zip" made from Debian's WordPress, shared with the site creation's
/// tests; built on first use.
QString debianWordPress()
{
    const QString folder = test::FixturePlaces::buildRoot() + u"/tests/fixtures/wordpress"_s;
    if (!QFile::exists(test::reachable(folder) + u"/wordpress.zip"_s)) {
        QProcess build;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_FIXTURE_WORK"_s, test::FixturePlaces::workFolder());
        build.setProcessEnvironment(environment);
        build.start(test::FixturePlaces::sourceRoot() +
                        u"/tools/package-kit/wordpress/build-wordpress-archive.sh"_s,
                    {folder});
        build.waitForFinished(300'000);
        EXPECT_EQ(build.exitCode(), 0) << build.readAllStandardError().toStdString();
    }
    return test::reachable(folder);
}

TEST(DatabaseSiteSetupWordPress, PointsWordPressAtTheChosenDatabaseWithABackupAndTheSiteAnswersFromIt)
{
    const QString release = debianWordPress() + u"/wordpress.zip"_s;
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    test::ModelInHome home;
    home.load();
    const QString projects = home.filePath(u"projects"_s);
    QDir().mkpath(projects);
    QProcess unpack;
    unpack.start(u"bsdtar"_s, {u"-xf"_s, release, u"-C"_s, projects});
    ASSERT_TRUE(unpack.waitForFinished(120'000) && unpack.exitCode() == 0)
        << unpack.readAllStandardError().toStdString();
    // WordPress's own sample configuration, still naming its placeholder database.
    const QByteArray sample = siteSetupFileBytes(projects + u"/wordpress/wp-config-sample.php"_s);
    ASSERT_TRUE(sample.contains("database_name_here"));
    const Site blog = home.addSite(u"wordpress"_s, {{u"wp-config.php"_s, sample}});
    ASSERT_EQ(blog.kind, SiteKind::php);
    test::awaitWithin(home->siteStart().startSite(blog), 120s);
    ASSERT_TRUE(home.isRunning(blog)) << home->error().value_or(u""_s).toStdString();
    const auto port = static_cast<quint16>(blog.port);
    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("Error establishing a database connection"));

    const ExternalDatabaseConnection shop = mariaDB(server.port());
    DatabaseSiteSetupView sheet(databaseSheetContextOf(home.model()), shop, test::awkwardPassword(),
                                {u"shop"_s});
    sheet.show();
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));
    ASSERT_EQ(sheet.findChild<ErrorLine *>(u"siteSetupError"_s)->message(), QString());
    const QStringList shown = test::shownTexts(sheet);
    EXPECT_TRUE(shown.contains(u"wordpress · wp-config.php"_s));
    for (const QString &key : {u"DB_HOST"_s, u"DB_NAME"_s, u"DB_PASSWORD"_s, u"DB_USER"_s}) {
        EXPECT_TRUE(shown.contains(key)) << key.toStdString();
    }
    QTest::mouseClick(test::buttonNamed(sheet, u"siteSetupPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isWorking(); }));
    ASSERT_EQ(sheet.findChild<ErrorLine *>(u"siteSetupError"_s)->message(), QString());
    EXPECT_EQ(test::filesHolding(home.root() + u"/database-project-backups"_s, "database_name_here").size(),
              1);
    EXPECT_TRUE(siteSetupFileBytes(blog.path + u"/wp-config.php"_s).contains("'shop'"));

    // The empty database is reached: WordPress asks to be installed instead of failing to connect.
    test::HttpAnswer answer;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            answer = test::httpRequest(port, "/");
            return answer.header("Location").contains("wp-admin/install.php");
        },
        30s))
        << answer.status.toStdString() << "\n"
        << answer.body.left(400).toStdString();
}

} // namespace
} // namespace kiv
