// The detail pane's cards, the import sheet and the site list's row delegate, each on its own:
// the facts card reads the folder only when asked, the address card copies and offers local
// domains, the preview group makes its web view only while expanded for a running site, the
// runtime card's HTTPS switch goes through the model, the import sheet saves what it reviewed,
// the tasks card starts and stops a real queue worker and gives each site's front-end server a
// free port of its own, the services card holds Apply until every
// approval its plan needs is given, and the row delegate measures again for a new font and draws
// a favourite's star.
#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTcpServer>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include "Contrast.h"
#include "ModelInHome.h"
#include "app/shell/Appearance.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/Symbols.h"
#include "app/support/WebViews.h"
#include "app/views/sites/ApplicationFactsCard.h"
#include "app/views/sites/ManifestImportSheet.h"
#include "app/views/sites/ProjectServicesCard.h"
#include "app/views/sites/ProjectTasksCard.h"
#include "app/views/sites/SiteAddressCard.h"
#include "app/views/sites/SiteListModel.h"
#include "app/views/sites/SitePreviewGroup.h"
#include "app/views/sites/SiteRowDelegate.h"
#include "app/views/sites/SiteRuntimeCard.h"
#include "app/views/sites/SiteWebPreview.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectManifest.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

TEST(ApplicationFactsCard, ShowsTheFolderFactsAndReadsThemAgainOnlyWhenAsked)
{
    test::ModelInHome home;
    home.load();
    const Site plain = home.addSite(u"plain"_s, {{u"index.html"_s, "plain"}});
    const Site shop = home.addSite(
        u"shop"_s, {{u"index.php"_s, "<?php"}, {u"composer.json"_s, R"({"name": "acme/shop"})"}});
    ApplicationFactsCard card;
    card.show(plain);
    EXPECT_TRUE(card.isHidden()) << "a folder that says nothing hides the card";

    card.show(shop);
    EXPECT_FALSE(card.isHidden());
    auto *package = card.findChild<QLabel *>(u"fact-Package"_s);
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->text(), u"acme/shop"_s);

    writeFile(shop.path + u"/composer.json"_s, R"({"name": "acme/store"})");
    card.show(shop);
    EXPECT_EQ(card.findChild<QLabel *>(u"fact-Package"_s)->text(), u"acme/shop"_s)
        << "the same folder is not read again";
    card.reload();
    const QList<QLabel *> facts = card.findChildren<QLabel *>(u"fact-Package"_s);
    ASSERT_EQ(facts.size(), 1) << "reloading replaces the rows";
    EXPECT_EQ(facts.front()->text(), u"acme/store"_s);
    card.show(plain);
    EXPECT_TRUE(card.isHidden());
    EXPECT_EQ(card.findChild<QLabel *>(u"fact-Package"_s), nullptr);
}

TEST(SiteAddressCard, CopiesTheAddressOffersLocalDomainsAndEnablesTheLogOnceWritten)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    SiteAddressCard card(sitesContextOf(home.model()));
    card.show(docs);
    card.resize(600, 400);
    card.QWidget::show();
    EXPECT_EQ(card.findChild<QLabel *>(u"localAddress"_s)->text(), docs.localURL());
    EXPECT_EQ(card.findChild<QLabel *>(u"projectFolder"_s)->text(), docs.path);
    QTest::mouseClick(card.findChild<QWidget *>(u"copyLocalAddress"_s), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), docs.localURL());

    // Local routing is off in this home: the card offers to set it up instead of an address.
    auto *setUp = card.findChild<QPushButton *>(u"setUpLocalDomains"_s);
    ASSERT_TRUE(setUp->isVisible());
    EXPECT_FALSE(card.findChild<QLabel *>(u"routedAddress"_s)->isVisible());
    QTest::mouseClick(setUp, Qt::LeftButton);
    EXPECT_TRUE(home->viewState().showLocalRoutingSetup());

    auto *log = card.findChild<QPushButton *>(u"showSiteLog"_s);
    EXPECT_FALSE(log->isEnabled()) << "a site that never ran has no log";
    const QString logPath = home->sites().logPath(docs);
    QDir().mkpath(QFileInfo(logPath).path());
    writeFile(logPath, "started\n");
    card.show(docs);
    EXPECT_TRUE(log->isEnabled());
    EXPECT_EQ(log->toolTip(), logPath);
}

TEST(SitePreviewGroup, MakesItsWebViewOnlyWhileExpandedForARunningSite)
{
    WebViews webViews;
    QWidget window;
    auto *group = new SitePreviewGroup(webViews, &window);
    window.resize(640, 600);
    window.show();
    const QUrl url(u"http://127.0.0.1:9/"_s);
    group->show(false, url);
    EXPECT_FALSE(group->isVisible()) << "a stopped site has no preview";

    group->show(true, url);
    ASSERT_TRUE(group->isVisible());
    EXPECT_EQ(group->preview(), nullptr) << "no web view before it is asked for";
    QTest::mouseClick(group->findChild<QToolButton *>(u"previewToggle"_s), Qt::LeftButton);
    EXPECT_TRUE(group->isExpanded());
    ASSERT_NE(group->preview(), nullptr);
    EXPECT_EQ(group->preview()->url(), url);

    // The site stops while expanded: the web view goes, and comes back when it runs again.
    group->show(false, url);
    EXPECT_EQ(group->preview(), nullptr);
    EXPECT_EQ(window.findChild<SiteWebPreview *>(), nullptr);
    const QUrl moved(u"http://127.0.0.1:10/"_s);
    group->show(true, moved);
    ASSERT_NE(group->preview(), nullptr);
    EXPECT_EQ(group->preview()->url(), moved);
    QTest::mouseClick(group->findChild<QToolButton *>(u"previewToggle"_s), Qt::LeftButton);
    EXPECT_EQ(group->preview(), nullptr);
}

TEST(SiteRuntimeCard, TheHTTPSSwitchSecuresTheSiteThroughTheModel)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    SiteRuntimeCard card(sitesContextOf(home.model()));
    card.show(docs);
    card.resize(600, 300);
    card.QWidget::show();
    auto *https = card.findChild<QCheckBox *>(u"httpsSwitch"_s);
    ASSERT_FALSE(https->isChecked());
    QTest::keyClick(https, Qt::Key_Space);
    EXPECT_FALSE(https->isEnabled()) << "no second switch while this one runs";
    ASSERT_TRUE(test::waitUntil([&] { return https->isEnabled(); }, 120s));
    EXPECT_TRUE(home.stored(docs.id).httpsEnabled) << home->error().value_or(u""_s).toStdString();
    EXPECT_TRUE(https->isChecked());
}

TEST(ManifestImportSheet, ApplySavesTheReviewedSettingsAndCancelChangesNothing)
{
    test::ModelInHome home;
    home.load();
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    ProjectManifest manifest = ProjectManifest::fromSite(docs, {}, {}, false);
    manifest.schemaVersion = 2;
    manifest.group = u"Handbooks"_s;

    {
        ManifestImportSheet sheet(sitesContextOf(home.model()), docs, manifest);
        sheet.show();
        QTest::mouseClick(sheet.findChild<QPushButton *>(u"cancelManifest"_s), Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_FALSE(home.stored(docs.id).group);
    }
    ManifestImportSheet sheet(sitesContextOf(home.model()), docs, manifest);
    sheet.show();
    QTest::mouseClick(sheet.findChild<QPushButton *>(u"applyManifest"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet.isVisible(); }, 60s));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(home.stored(docs.id).group, u"Handbooks"_s) << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(home->activity().front().text, u"Imported configuration for docs"_s);
}

TEST(ProjectTasksCard, OffersTheKindsTasksAndStartsAndStopsTheQueueWorker)
{
    test::ModelInHome home;
    home.load();
    const Site app = home.addSite(
        u"app"_s,
        {{u"public/index.php"_s, "<?php echo 'app';"},
         {u"artisan"_s, "<?php\necho 'queue worker ready', \"\\n\";\nwhile (true) { sleep(1); }\n"}});
    const Site plain = home.addSite(u"plain"_s, {{u"index.html"_s, "plain"}});
    ProjectTasksCard card(sitesContextOf(home.model()));
    card.resize(600, 700);
    card.QWidget::show();
    card.show(plain);
    EXPECT_EQ(card.findChild<QPushButton *>(u"taskToggle-queue"_s), nullptr)
        << "only a Laravel site has a queue worker";
    auto *npmInstall = card.findChild<QPushButton *>(u"taskToggle-npmInstall"_s);
    ASSERT_NE(npmInstall, nullptr);
    EXPECT_TRUE(npmInstall->isVisible());
    card.show(home.addProxy(u"api"_s, u"http://127.0.0.1:9"_s));
    EXPECT_TRUE(card.isHidden()) << "a proxy has no project tasks";

    ASSERT_EQ(app.kind, SiteKind::laravel) << "the artisan file makes it a Laravel site";
    card.show(app);
    auto *toggle = card.findChild<QPushButton *>(u"taskToggle-queue"_s);
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->isVisible());
    EXPECT_TRUE(test::waitUntil([&] {
        return toggle->mapTo(&card, QPoint()).y() > 0 &&
               toggle->mapTo(&card, QPoint()).y() < npmInstall->mapTo(&card, QPoint()).y();
    })) << "the queue worker's row, made later, still comes first";
    auto *state = card.findChild<QLabel *>(u"taskState-queue"_s);
    EXPECT_EQ(state->text(), u"Not started"_s);
    // A record changed behind the card is refused as the command line's start refuses it.
    Site regrouped = home.stored(app.id);
    regrouped.group = u"Work"_s;
    syncWait(home->sites().updateInBackground(regrouped));
    QTest::mouseClick(toggle, Qt::LeftButton);
    const QString stale =
        u"The site or task changed while preparing to start. Review its current settings and try again."_s;
    ASSERT_TRUE(test::waitUntil(
        [&] { return card.findChild<ErrorLine *>(u"taskError"_s)->message() == stale; }, 60s));
    EXPECT_EQ(home->runningTaskCount(), 0);
    EXPECT_EQ(home->activity().front().text, u"Started Queue Worker for app: "_s + stale);

    card.show(home.stored(app.id));
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return state->text() == u"Running"_s; }, 60s))
        << card.findChild<ErrorLine *>(u"taskError"_s)->message().toStdString();
    EXPECT_EQ(home->runningTaskCount(), 1);
    EXPECT_EQ(toggle->text(), u"Stop"_s);
    auto *log = card.findChild<QPlainTextEdit *>(u"taskLog"_s);
    ASSERT_NE(log, nullptr) << "a start shows its log";
    ASSERT_TRUE(test::waitUntil([&] { return log->toPlainText().contains(u"queue worker ready"_s); }, 30s))
        << log->toPlainText().toStdString();

    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->runningTaskCount() == 0; }, 30s));
    ASSERT_TRUE(test::waitUntil([&] { return toggle->text() == u"Start"_s; }, 30s));
    EXPECT_NE(state->text(), u"Running"_s);
    EXPECT_EQ(home->activity().front().text, u"Stopped Queue Worker for app"_s);
}

TEST(ProjectTasksCard, ARunningTasksLogKeepsTheSelectionAndFollowsTheEndOnlyFromTheEnd)
{
    test::ModelInHome home;
    home.load();
    // A chatty worker: a numbered line every 50 ms, each with a character of two bytes.
    const Site app = home.addSite(
        u"app"_s,
        {{u"public/index.php"_s, "<?php echo 'app';"},
         {u"artisan"_s, "<?php\nfor ($i = 1; ; ++$i) { echo \"line $i \\u{e9}\\n\"; usleep(50000); }\n"}});
    ProjectTasksCard card(sitesContextOf(home.model()));
    card.resize(600, 700);
    card.QWidget::show();
    card.show(app);
    auto *toggle = card.findChild<QPushButton *>(u"taskToggle-queue"_s);
    QTest::mouseClick(toggle, Qt::LeftButton);
    QPlainTextEdit *log = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            log = card.findChild<QPlainTextEdit *>(u"taskLog"_s);
            return log != nullptr && log->toPlainText().contains(u"line 30 é\n"_s);
        },
        60s));
    QScrollBar *scroll = log->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "more lines than the panel shows";
    EXPECT_EQ(scroll->value(), scroll->maximum()) << "a running task's log shows its end";

    // Scrolled back with a line selected, as when copying an error out of it.
    scroll->setValue(0);
    log->setTextCursor(log->document()->find(u"line 2 é"_s));
    const int lines = log->blockCount();
    ASSERT_TRUE(test::waitUntil([&] { return log->blockCount() > lines + 10; }, 30s));
    EXPECT_EQ(log->textCursor().selectedText(), u"line 2 é"_s) << "the selection survives the writes";
    EXPECT_EQ(scroll->value(), 0) << "the view stays where the user scrolled to";
    // Only what is new is appended: every line once, in order, whole.
    const QStringList shown = log->toPlainText().split(u'\n', Qt::SkipEmptyParts);
    for (int index = 0; index < shown.size(); ++index) {
        ASSERT_EQ(shown[index], u"line %1 é"_s.arg(index + 1)) << "line " << index + 1;
    }

    // Back at the end, the view follows the end again.
    scroll->setValue(scroll->maximum());
    const int atEnd = log->blockCount();
    ASSERT_TRUE(test::waitUntil([&] { return log->blockCount() > atEnd + 5; }, 30s));
    EXPECT_EQ(scroll->value(), scroll->maximum());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return home->runningTaskCount() == 0; }, 30s));
}

TEST(ProjectTasksCard, FrontEndServersOfTwoSitesRunSideBySideAndATakenPortIsSaid)
{
    test::ModelInHome home;
    home.load();
    // A dev script that serves on the port npm hands it, as Vite does with --port.
    const std::map<QString, QByteArray> project{
        {u"package.json"_s, R"({"name": "fe", "scripts": {"dev": "node fake-vite.js"}})"},
        {u"fake-vite.js"_s, "const port = Number(process.argv[process.argv.indexOf('--port') + 1]);\n"
                            "require('http').createServer((q, r) => r.end('fe')).listen(port, '127.0.0.1',\n"
                            "  () => console.log('listening on ' + port));\n"}};
    const Site first = home.addSite(u"fe1"_s, project);
    const Site second = home.addSite(u"fe2"_s, project);
    ProjectTasksCard card(sitesContextOf(home.model()));
    card.resize(640, 700);
    card.QWidget::show();
    card.show(first); // a task's row is made for the first site it fits
    auto *toggle = card.findChild<QPushButton *>(u"taskToggle-frontend"_s);
    auto *state = card.findChild<QLabel *>(u"taskState-frontend"_s);
    auto *port = card.findChild<QSpinBox *>(u"taskPort-frontend"_s);
    auto *error = card.findChild<ErrorLine *>(u"taskError"_s);
    EXPECT_EQ(card.findChild<QPlainTextEdit *>(u"taskLog"_s), nullptr) << "the log panel waits for a log";
    ASSERT_NE(port, nullptr);

    std::map<QString, int> ports;
    for (const Site &site : {first, second}) {
        SCOPED_TRACE(site.name.toStdString());
        card.show(site);
        ASSERT_TRUE(toggle->isVisible());
        EXPECT_TRUE(port->isEnabled());
        ports[site.name] = port->value();
        QTest::mouseClick(toggle, Qt::LeftButton);
        const QString running = u"Running on port %1"_s.arg(ports[site.name]);
        ASSERT_TRUE(test::waitUntil([&] { return state->text() == running; }, 60s))
            << state->text().toStdString() << " " << error->message().toStdString();
        EXPECT_FALSE(port->isEnabled()) << "a running server's port is shown, not edited";
        auto *log = card.findChild<QPlainTextEdit *>(u"taskLog"_s);
        ASSERT_NE(log, nullptr);
        ASSERT_TRUE(test::waitUntil(
            [&] { return log->toPlainText().contains(u"listening on %1"_s.arg(ports[site.name])); }, 30s))
            << log->toPlainText().toStdString();
        EXPECT_EQ(home->activity().front().text, u"Started Frontend Server for "_s + site.name);
    }
    EXPECT_NE(ports[u"fe1"_s], ports[u"fe2"_s]) << "the second site is offered a port of its own";
    EXPECT_EQ(home->runningTaskCount(), 2);

    // A port the user picks that another program holds is said as such.
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return toggle->text() == u"Start"_s; }, 30s));
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    port->selectAll();
    QTest::keyClicks(port, QString::number(taken.serverPort()));
    QTest::mouseClick(toggle, Qt::LeftButton);
    const QString inUse = u"Port %1 is in use by another program."_s.arg(taken.serverPort());
    ASSERT_TRUE(test::waitUntil([&] { return error->message() == inUse; }, 30s))
        << error->message().toStdString();
    EXPECT_EQ(port->value(), taken.serverPort()) << "the chosen port stays for the next try";
    EXPECT_EQ(home->activity().front().text, u"Started Frontend Server for fe2: "_s + inUse);
    EXPECT_TRUE(home->activity().front().failed);
}

TEST(ProjectServicesCard, ThePlanWaitsForEveryApprovalItNeedsAndABrokenFileIsSaid)
{
    test::ModelInHome home;
    home.load();
    ProjectManifest manifest;
    manifest.schemaVersion = 2;
    manifest.name = u"cache-app"_s;
    manifest.services = {ProjectServiceSpecification{.id = u"cache"_s, .kind = ServiceKind::redis}};
    manifest.environment = {{u"REDIS_PORT"_s, u"${services.cache.port}"_s}};
    const Site site =
        home.addSite(u"cache-app"_s, {{u"index.html"_s, "cache"}, {u".env"_s, "REDIS_PORT=1\n"}});
    manifest.write(site.path + u"/kiv.json"_s);
    ProjectServicesCard card(sitesContextOf(home.model()));
    card.resize(600, 600);
    card.QWidget::show();
    card.show(site);
    ASSERT_TRUE(card.isVisible());
    EXPECT_TRUE(card.findChild<QLabel *>(u"declaredServices"_s)->text().contains(u"cache: Redis"_s));
    auto *apply = card.findChild<QPushButton *>(u"applyServices"_s);
    EXPECT_FALSE(apply->isVisible()) << "nothing to apply before the review";

    QTest::mouseClick(card.findChild<QPushButton *>(u"previewServices"_s), Qt::LeftButton);
    const QString plan = card.findChild<QLabel *>(u"servicePlan"_s)->text();
    EXPECT_TRUE(plan.contains(u"(engine download)"_s)) << plan.toStdString();
    EXPECT_TRUE(plan.contains(u"(replaces the current value)"_s)) << plan.toStdString();
    auto *downloads = card.findChild<QCheckBox *>(u"approveDownloads"_s);
    auto *overwrite = card.findChild<QCheckBox *>(u"approveOverwrite"_s);
    ASSERT_TRUE(downloads->isVisible());
    ASSERT_TRUE(overwrite->isVisible());
    ASSERT_TRUE(apply->isVisible());
    EXPECT_FALSE(apply->isEnabled());
    QTest::keyClick(downloads, Qt::Key_Space);
    EXPECT_FALSE(apply->isEnabled()) << "replacing the .env value needs its own approval";
    QTest::keyClick(overwrite, Qt::Key_Space);
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_TRUE(home->services().instances().empty()) << "nothing is provisioned before Apply";

    // Another folder whose file is not a manifest: the card says so instead of hiding.
    const Site broken = home.addSite(u"broken"_s, {{u"index.html"_s, "x"}});
    writeFile(broken.path + u"/kiv.json"_s, "{not json");
    card.show(broken);
    EXPECT_TRUE(card.isVisible());
    EXPECT_FALSE(card.findChild<ErrorLine *>(u"servicesError"_s)->message().isEmpty());
    EXPECT_FALSE(apply->isVisible());
}

QStandardItem *siteRow(const QString &name, bool favorite)
{
    auto *item = new QStandardItem(name);
    item->setData(false, SiteListModel::isGroupRole);
    item->setData(u"http://localhost:8080"_s, SiteListModel::addressRole);
    item->setData(u"Static"_s, SiteListModel::kindLabelRole);
    item->setData(u"Stopped"_s, SiteListModel::stateLabelRole);
    item->setData(false, SiteListModel::isRunningRole);
    item->setData(favorite, SiteListModel::isFavoriteRole);
    return item;
}

QImage painted(const SiteRowDelegate &delegate, QTreeView &tree, const QModelIndex &index)
{
    QStyleOptionViewItem option;
    option.initFrom(&tree);
    option.widget = &tree;
    option.font = tree.font();
    option.rect = QRect(0, 0, 320, delegate.sizeHint(option, index).height());
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
}

TEST(SiteRowDelegate, MeasuresAgainForANewFontAndDrawsAFavouritesStar)
{
    QStandardItemModel rows;
    rows.appendRow(siteRow(u"docs"_s, false));
    rows.appendRow(siteRow(u"docs"_s, true));
    auto *group = new QStandardItem(u"Work"_s);
    group->setData(true, SiteListModel::isGroupRole);
    rows.appendRow(group);
    QTreeView tree;
    tree.setModel(&rows);
    SiteRowDelegate delegate;

    QStyleOptionViewItem option;
    option.font = tree.font();
    const int height = delegate.sizeHint(option, rows.index(0, 0)).height();
    const QStyledItemDelegate plain;
    EXPECT_EQ(delegate.sizeHint(option, rows.index(2, 0)), plain.sizeHint(option, rows.index(2, 0)))
        << "group rows are measured as the style measures them";
    QFont larger = option.font;
    larger.setPointSizeF(std::max(option.font.pointSizeF(), 8.0) * 2);
    option.font = larger;
    EXPECT_GT(delegate.sizeHint(option, rows.index(0, 0)).height(), height)
        << "a new font is measured again, not served from the last measure";

    const QImage ordinary = painted(delegate, tree, rows.index(0, 0));
    const QImage favorite = painted(delegate, tree, rows.index(1, 0));
    ASSERT_EQ(ordinary.size(), favorite.size());
    EXPECT_NE(ordinary, favorite) << "the favourite's star is drawn";
    QImage blank(ordinary.size(), QImage::Format_ARGB32);
    blank.fill(Qt::white);
    EXPECT_NE(ordinary, blank);
}

TEST(SiteRowDelegate, TheSelectedRowsSymbolAndStateStandOutFromTheHighlight)
{
    const QPalette before = QApplication::palette();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::applyPalette(dark ? Appearance::darkPalette() : Appearance::lightPalette());
        // A static site's full-colour globe, a Node.js site's outline; stopped and running.
        for (const auto &[symbol, running] : {std::pair{u"globe"_s, false}, std::pair{u"hexagon"_s, true}}) {
            SCOPED_TRACE(symbol.toStdString());
            QStandardItemModel rows;
            QStandardItem *row = siteRow(u"docs"_s, false);
            row->setData(Symbols::icon(symbol), Qt::DecorationRole);
            row->setData(running, SiteListModel::isRunningRole);
            row->setData(running ? u"Running"_s : u"Stopped"_s, SiteListModel::stateLabelRole);
            rows.appendRow(row);
            // Drawn as the Sites page draws it: the row selected in the active window.
            SiteRowDelegate delegate;
            QTreeView list;
            list.setModel(&rows);
            list.setItemDelegate(&delegate);
            list.setHeaderHidden(true);
            list.resize(320, 100);
            list.setCurrentIndex(rows.index(0, 0));
            list.show();
            list.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&list));
            const QImage picture = list.viewport()->grab().toImage();
            const QRect shown = list.visualRect(rows.index(0, 0));
            // What the symbol and the badge are seen against: the highlight, as painted.
            const QColor highlight = picture.pixelColor(shown.center().x(), shown.top() + 1);
            EXPECT_GE(test::strongestContrast(picture, QRect(shown.left(), shown.top(), 30, shown.height()),
                                              highlight),
                      3.0)
                << "the symbol";
            const QRect state(shown.right() - 70, shown.top(), 70, shown.height());
            EXPECT_GE(test::strongestContrast(picture, state, highlight), 3.0) << "the state badge";
        }
    }
    Appearance::applyPalette(before);
}

} // namespace
} // namespace kiv
