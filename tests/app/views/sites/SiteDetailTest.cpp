// The site detail pane against real programs: the PHP picker moves a running site to another
// installed PHP through the model's reconfiguration, a project task starts and shows its log, a
// manifest's Redis service is previewed and applied until it answers PING, and the kiv.json
// import reviews before it changes anything.
#include "app/views/sites/SiteDetail.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectManifest.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "fixtures/FakePHPRuntime.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QByteArray page(const Site &site)
{
    return test::httpRequest(static_cast<quint16>(site.port), "/").body;
}

/// The pane, shown for `site`, in a window of its own.
struct ShownPane
{
    ShownPane(AppModel &model, const Site &site)
        : pane(sitesContextOf(model))
    {
        model.viewState().setSelectedSiteID(site.id);
        pane.setSite(site.id);
        pane.resize(640, 900);
        pane.show();
    }
    SiteDetail pane;
};

TEST(SiteDetailPane, ThePHPPickerPinsReleaseLinesAndMovesTheRunningSite)
{
    test::ModelInHome home;
    const test::FakePHPRuntime other =
        test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.3.20"_s, u"8.3.20"_s);
    home.load();
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo PHP_BINARY;"}});
    ShownPane shown(home.model(), shop);
    QTest::mouseClick(test::find<QPushButton>(shown.pane, u"siteStartStop"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(shop); }, 120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(page(shop), other.fpmBinary().toUtf8()) << "the newest PHP is the default";

    auto *picker = test::find<QComboBox>(shown.pane, u"phpPicker"_s);
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), u"Default"_s);
    EXPECT_EQ(picker->findData(u"8.3.20"_s), -1)
        << "a patch version is no choice: it stops resolving after an update";
    // Each pick stores a release line, and the line shows the version it runs.
    struct Case
    {
        QString line;
        QByteArray served;
    };
    const Case cases[] = {{u"8.2"_s, "/usr/sbin/php-fpm8.2"}, {u"8.3"_s, other.fpmBinary().toUtf8()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const int index = picker->findData(c.line);
        ASSERT_GT(index, 0);
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
        EXPECT_FALSE(picker->isEnabled()) << "no second change while this one runs";
        ASSERT_TRUE(test::waitUntil([&] { return picker->isEnabled(); }, 120s));
        EXPECT_EQ(home.stored(shop.id).phpVersion, c.line) << home->error().value_or(u""_s).toStdString();
        EXPECT_TRUE(home.isRunning(shop));
        EXPECT_EQ(page(shop), c.served);
        EXPECT_EQ(home->activity().front().text, u"Updated shop"_s);
        EXPECT_EQ(picker->currentData().toString(), c.line);
        EXPECT_TRUE(picker->currentText().startsWith(c.line + u" ("_s))
            << picker->currentText().toStdString();
        EXPECT_FALSE(picker->currentText().contains(u"Unavailable"_s))
            << "an installed line reads as installed";
    }
}

TEST(SiteDetailPane, TheHTTPSSwitchSecuresTheSiteAndTheAddressesFollow)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    ShownPane shown(home.model(), docs);
    auto *local = test::find<QLabel>(shown.pane, u"localAddress"_s);
    EXPECT_EQ(local->text(), docs.localURL());
    QTest::mouseClick(test::find<QWidget>(shown.pane, u"copyLocalAddress"_s), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), docs.localURL());

    auto *https = test::find<QCheckBox>(shown.pane, u"httpsSwitch"_s);
    QTest::keyClick(https, Qt::Key_Space);
    EXPECT_FALSE(https->isEnabled()) << "no second switch while this one runs";
    ASSERT_TRUE(test::waitUntil([&] { return https->isEnabled(); }, 120s));
    EXPECT_TRUE(home.stored(docs.id).httpsEnabled) << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(https->isChecked());
    EXPECT_TRUE(local->text().startsWith(u"https://"_s)) << local->text().toStdString();
    EXPECT_EQ(home->activity().front().text, u"Secured docs"_s);
}

TEST(SiteDetailPane, OverHTTPSPHPSeesTheSchemeHostAndPortTheBrowserUsed)
{
    test::ModelInHome home;
    home.load();
    const Site shop = home.addSite(
        u"shop"_s, {{u"index.php"_s, "<?php foreach (['HTTPS', 'HTTP_X_FORWARDED_PROTO', 'HTTP_HOST', "
                                     "'HTTP_X_FORWARDED_PORT', 'SERVER_PORT', 'REQUEST_SCHEME'] as $k) echo "
                                     "$k, '=', $_SERVER[$k] ?? '', \"\\n\";"}});
    ShownPane shown(home.model(), shop);
    QTest::keyClick(test::find<QCheckBox>(shown.pane, u"httpsSwitch"_s), Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::find<QCheckBox>(shown.pane, u"httpsSwitch"_s)->isEnabled(); }, 120s));
    const Site secured = home.stored(shop.id);
    ASSERT_TRUE(secured.httpsEnabled && secured.httpsPort) << home->error().value_or(u""_s).toStdString();
    if (!home.isRunning(secured)) {
        test::awaitWithin(home->siteStart().startSite(secured), 120s);
    }
    ASSERT_TRUE(home.isRunning(secured)) << home->error().value_or(u""_s).toStdString();

    QProcess curl;
    curl.start(u"/usr/bin/curl"_s,
               {u"--silent"_s, u"--show-error"_s, u"--max-time"_s, u"30"_s, u"--cacert"_s,
                home.root() + u"/certificates/authority/rootCA.pem"_s, secured.localURL() + u'/'});
    ASSERT_TRUE(curl.waitForFinished(60'000));
    const QString port = QString::number(*secured.httpsPort);
    EXPECT_EQ(QString::fromUtf8(curl.readAllStandardOutput()),
              u"HTTPS=on\nHTTP_X_FORWARDED_PROTO=https\nHTTP_HOST=localhost:%1\nHTTP_X_FORWARDED_PORT=%"
              u"1\nSERVER_PORT=%1\n"
              "REQUEST_SCHEME=https\n"_s.arg(port))
        << curl.readAllStandardError().toStdString();
}

TEST(SiteDetailPane, AProjectTaskStartsFromThePaneAndShowsItsLog)
{
    test::ModelInHome home;
    home.load();
    Site app = home.addSite(
        u"app"_s, {{u"public/index.php"_s, "<?php echo 'app';"},
                   {u"artisan"_s, "<?php\necho 'queue worker ready: ', implode(' ', array_slice($argv, 1)), "
                                  "\"\\n\";\nwhile (true) { sleep(1); }\n"}});
    app.kind = SiteKind::laravel;
    syncWait(home->sites().updateInBackground(app));
    ShownPane shown(home.model(), app);
    auto *toggle = test::find<QPushButton>(shown.pane, u"taskToggle-queue"_s);
    auto *state = test::find<QLabel>(shown.pane, u"taskState-queue"_s);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_EQ(state->text(), u"Not started"_s);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return state->text() == u"Running"_s; }, 60s))
        << test::find<QWidget>(shown.pane, u"taskError"_s)->accessibleName().toStdString();
    auto *log = test::find<QPlainTextEdit>(shown.pane, u"taskLog"_s);
    EXPECT_TRUE(log->isVisible());
    ASSERT_TRUE(test::waitUntil(
        [&] { return log->toPlainText().contains(u"queue worker ready: queue:work --tries=3"_s); }, 30s))
        << log->toPlainText().toStdString();
    EXPECT_EQ(home->runningTaskCount(), 1);
    test::saveScreenshot(shown.pane, u"sites"_s, u"site-detail-tasks"_s);
    EXPECT_EQ(toggle->text(), u"Stop"_s);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return state->text() == u"Stopped"_s; }, 30s));
    EXPECT_EQ(home->runningTaskCount(), 0);
}

TEST(SiteDetailPane, AManifestsRedisServiceIsPreviewedThenAppliedAndAnswersPing)
{
    namespace Fixture = test::ServicePackageFixture;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin(served.path());
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::redis());
    Fixture::publishCatalogue(origin, key, {Fixture::redis().package});
    test::ModelInHome home(PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration());
    home.load();
    ProjectManifest manifest;
    manifest.schemaVersion = 2;
    manifest.name = u"cache-app"_s;
    manifest.services = {ProjectServiceSpecification{.id = u"cache"_s, .kind = ServiceKind::redis}};
    manifest.environment = {{u"REDIS_PORT"_s, u"${services.cache.port}"_s}};
    const QString folder = home.filePath(u"projects/cache-app"_s);
    test::writeFile(folder + u"/index.html"_s, "cache");
    manifest.write(folder + u"/kiv.json"_s);
    const Site site = home.addSite(u"cache-app"_s, {});
    ShownPane shown(home.model(), site);
    EXPECT_TRUE(test::find<QWidget>(shown.pane, u"projectServices"_s)->isVisible());
    EXPECT_TRUE(test::find<QLabel>(shown.pane, u"declaredServices"_s)->text().contains(u"cache: Redis"_s));

    QTest::mouseClick(test::find<QPushButton>(shown.pane, u"previewServices"_s), Qt::LeftButton);
    auto *plan = test::find<QLabel>(shown.pane, u"servicePlan"_s);
    EXPECT_TRUE(plan->text().contains(u"new service on port"_s)) << plan->text().toStdString();
    EXPECT_TRUE(plan->text().contains(u".env REDIS_PORT"_s)) << plan->text().toStdString();
    auto *apply = test::find<QPushButton>(shown.pane, u"applyServices"_s);
    auto *downloads = test::find<QCheckBox>(shown.pane, u"approveDownloads"_s);
    ASSERT_TRUE(downloads->isVisible());
    EXPECT_FALSE(apply->isEnabled()) << "the download needs the user's approval first";
    QTest::keyClick(downloads, Qt::Key_Space);
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_FALSE(apply->isEnabled());
    auto *result = test::find<QLabel>(shown.pane, u"servicesResult"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !result->text().isEmpty(); }, 240s))
        << home->error().value_or(u""_s).toStdString();
    ASSERT_EQ(home->services().instances().size(), 1U);
    const ServiceInstance redis = home->services().instances().front();
    EXPECT_TRUE(result->text().contains(u"port %1"_s.arg(redis.port))) << result->text().toStdString();
    EXPECT_EQ(home->activity().front().text, u"Provisioned services for cache-app"_s);
    test::saveScreenshot(shown.pane, u"sites"_s, u"site-detail-services"_s);
    QProcess ping;
    ping.start(u"redis-cli"_s, {u"-p"_s, QString::number(redis.port), u"PING"_s});
    ASSERT_TRUE(ping.waitForFinished(30'000));
    EXPECT_EQ(ping.readAllStandardOutput().trimmed(), "PONG");
    QFile environment(folder + u"/.env"_s);
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    const QByteArray written = environment.readAll();
    EXPECT_TRUE(written.contains(QByteArray::number(redis.port))) << written.toStdString();
}

TEST(SiteDetailPane, TheFavoriteActionMarksTheSiteOnceTheMarkIsSaved)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    ShownPane shown(home.model(), docs);
    int changes = 0;
    QObject::connect(&home->sites(), &SiteManager::changed, [&changes] { ++changes; });

    test::find<QAction>(shown.pane, u"toggleFavorite"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([&] { return changes == 1; }));
    EXPECT_TRUE(home.stored(docs.id).isFavorite);
    QFile registry(home.root() + u"/sites.json"_s);
    ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(registry.readAll().contains("\"isFavorite\": true")) << "saved before it was reported";
    EXPECT_EQ(home->error(), std::nullopt);
}

TEST(SiteDetailPane, TheManifestImportReviewsTheChangesBeforeApplyingThem)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    ShownPane shown(home.model(), docs);
    MessageBoxScript::script();
    FileDialogScript::script();

    // The file as the site is now: nothing to change.
    test::find<QAction>(shown.pane, u"exportManifest"_s)->trigger();
    const QString file = docs.path + u"/kiv.json"_s;
    ASSERT_TRUE(QFileInfo::exists(file)) << home->error().value_or(u""_s).toStdString();
    FileDialogScript::answerNext(file);
    test::find<QAction>(shown.pane, u"importManifest"_s)->trigger();
    ASSERT_TRUE(test::waitUntil([] { return !FileDialogScript::takeRequests().empty(); }));
    QStringList shownBoxes;
    ASSERT_TRUE(test::waitUntil([&] { return !(shownBoxes = MessageBoxScript::takeShown()).isEmpty(); }));
    EXPECT_EQ(shownBoxes,
              QStringList{u"The configuration already matches.: No site settings need to change."_s});

    ProjectManifest changed = ProjectManifest::read(file);
    changed.group = u"Handbooks"_s;
    changed.schemaVersion = 2;
    changed.directoryListing = true;
    changed.write(file);
    const auto review = [&] {
        FileDialogScript::answerNext(file);
        test::find<QAction>(shown.pane, u"importManifest"_s)->trigger();
        QDialog *sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            for (QDialog *open : shown.pane.findChildren<QDialog *>(u"manifestImportSheet"_s)) {
                sheet = open->isVisible() ? open : sheet;
            }
            return sheet != nullptr;
        }));
        return sheet;
    };
    QDialog *sheet = review();
    ASSERT_NE(sheet, nullptr);
    const auto *changes = sheet->findChild<QTableWidget *>(u"manifestChanges"_s);
    ASSERT_EQ(changes->rowCount(), 2);
    EXPECT_EQ(changes->item(0, 0)->text(), u"Group"_s);
    EXPECT_EQ(changes->item(0, 1)->text(), u"None"_s);
    EXPECT_EQ(changes->item(0, 2)->text(), u"Handbooks"_s);
    EXPECT_EQ(changes->item(1, 0)->text(), u"Directory listing"_s);
    EXPECT_EQ(changes->item(1, 2)->text(), u"On"_s);
    EXPECT_FALSE(home.stored(docs.id).group) << "nothing changes before the review is applied";
    test::saveScreenshot(*sheet, u"sites"_s, u"manifest-import"_s);

    // The site changed after the review: applying refuses in the sheet and changes nothing.
    home->sites().toggleFavorite(home.stored(docs.id));
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"applyManifest"_s), Qt::LeftButton);
    const auto *error = sheet->findChild<ErrorLine *>(u"manifestImportError"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !error->message().isEmpty(); }));
    EXPECT_EQ(error->message(),
              u"This site's settings changed while importing. Review the current settings again."_s);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(home.stored(docs.id).group);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelManifest"_s), Qt::LeftButton);

    sheet = review();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"applyManifest"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home.stored(docs.id).group == u"Handbooks"_s; }, 60s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(home.stored(docs.id).directoryListing);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    ASSERT_GE(home->activity().size(), 2U);
    EXPECT_EQ(home->activity()[0].text, u"Imported configuration for docs"_s);
    EXPECT_EQ(home->activity()[1].text, u"Updated docs"_s);
}

TEST(SiteDetailPane, TheServicesCardReadsTheFileAgainOnceItIsImported)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    const QString file = docs.path + u"/kiv.json"_s;
    const auto write = [&file](const QByteArray &text) {
        QFile manifest(file);
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifest.write(text);
    };
    write(R"({"schemaVersion": 1, "name": "docs", "directoryListing": true})");
    ShownPane shown(home.model(), docs);
    const auto *card = test::find<QWidget>(shown.pane, u"projectServices"_s);
    const auto *refusal = test::find<ErrorLine>(shown.pane, u"servicesError"_s);
    EXPECT_EQ(refusal->message(),
              u"Response headers and directory listings require kiv.json schemaVersion 2."_s);
    EXPECT_TRUE(card->isVisible());

    // The file mended and imported: the card says nothing about the old version any more.
    write(R"({"schemaVersion": 2, "name": "docs", "directoryListing": true})");
    MessageBoxScript::script();
    FileDialogScript::script();
    FileDialogScript::answerNext(file);
    test::find<QAction>(shown.pane, u"importManifest"_s)->trigger();
    QDialog *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        for (QDialog *open : shown.pane.findChildren<QDialog *>(u"manifestImportSheet"_s)) {
            sheet = open->isVisible() ? open : sheet;
        }
        return sheet != nullptr;
    }));
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"applyManifest"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home.stored(docs.id).directoryListing; }, 60s))
        << home->error().value_or(u""_s).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(refusal->message(), QString());
    EXPECT_FALSE(refusal->isVisible());
    EXPECT_FALSE(card->isVisible()) << "the file declares no services";
}

} // namespace
} // namespace kiv
