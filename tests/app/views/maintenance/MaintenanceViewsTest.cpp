// The maintenance and onboarding views of a real main window, against the app model in a fake
// home: the diagnostics export leaves every secret of the data root out, the site import links
// another tool's sites with their PHP versions, the help window opens the guides, the Shortcuts
// page stores its bindings, and no page of the window or of Settings is a placeholder.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "ValetConfigurationFixture.h"
#include "WidgetLookup.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/LoginItemManager.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/CopyButton.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/GlobalShortcuts.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/maintenance/KIVHelpView.h"
#include "app/views/maintenance/MigrationGuidesView.h"
#include "app/views/maintenance/MigrationView.h"
#include "app/views/maintenance/UninstallKIVView.h"
#include "app/views/settings/SettingsWindow.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/inspector/InspectorCapture.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "core/terminal/TerminalIntegration.h"
#include "platform/host/OperatingSystemRelease.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// What a page shows instead of itself while it is not built yet.
QStringList placeholdersIn(QWidget *page)
{
    // A page made while its parent shows is shown on the next turn of the event loop.
    QApplication::processEvents();
    QStringList found;
    for (QWidget *widget : page->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(page)) {
            continue;
        }
        if (widget->objectName().endsWith(u"Placeholder"_s, Qt::CaseInsensitive)) {
            found.append(widget->objectName());
        }
    }
    return found;
}

class MaintenanceViews : public testing::Test
{
protected:
    MaintenanceViews()
    {
        home.load();
        // A database server another test (or the machine) runs would otherwise be offered in a
        // sheet over the window, which takes the keyboard these tests type into.
        home->databaseDiscovery().finishDatabaseOffer();
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    SettingsWindow *openSettings()
    {
        QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
        return window.findChild<SettingsWindow *>();
    }

    static void choose(SettingsWindow *settings, SettingsWindow::Page page)
    {
        QTest::mouseClick(
            settings->findChild<QToolButton *>(u"settingsPage-"_s + SettingsWindow::title(page)),
            Qt::LeftButton);
    }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(MaintenanceViews, NoSidebarPageAndNoSettingsPageIsAPlaceholder)
{
    auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
    auto *pages = window.findChild<QStackedWidget *>(u"pages"_s);
    for (const Destination destination : Destinations::all()) {
        SCOPED_TRACE(Destinations::title(destination).toStdString());
        sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(destination), 0));
        ASSERT_EQ(home->viewState().selection(), destination);
        EXPECT_EQ(placeholdersIn(pages->currentWidget()), QStringList());
        // The debugger page holds one page per tool.
        if (auto *tools = pages->currentWidget()->findChild<QComboBox *>(u"debuggerTool"_s)) {
            for (int tool = 0; tool < tools->count(); ++tool) {
                SCOPED_TRACE(tools->itemText(tool).toStdString());
                tools->setCurrentIndex(tool);
                EXPECT_EQ(placeholdersIn(pages->currentWidget()), QStringList());
            }
        }
    }
    SettingsWindow *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    for (const auto page :
         {SettingsWindow::Page::general, SettingsWindow::Page::development, SettingsWindow::Page::shortcuts,
          SettingsWindow::Page::updates, SettingsWindow::Page::network, SettingsWindow::Page::about}) {
        SCOPED_TRACE(SettingsWindow::title(page).toStdString());
        choose(settings, page);
        ASSERT_EQ(settings->page(), page);
        EXPECT_EQ(placeholdersIn(settings), QStringList());
    }
}

TEST_F(MaintenanceViews, TheDiagnosticsExportHoldsCountsAndVersionsButNoSecret)
{
    // Secrets of every kind the data root holds: a database password, a tunnel connector token
    // and the capture token, beside a site whose name and folder are the user's own.
    const QString password = u"4f1c0ffee0ddba11"_s.repeated(4);
    ServiceInstance database = ServiceInstance::make(
        QUuid::createUuid(), u"orders-db"_s, ServiceKind::mariaDB, test::freeLoopbackPort(), u"11.4"_s, false,
        false, QDateTime::currentDateTimeUtc(), u"kiv"_s, true);
    ServiceDatabaseCredentials::installMySQL(u"kiv_import_orders"_s, password, database,
                                             DataRoot(home.root()));
    const QString tunnelToken = QString::fromLatin1(
        u"{\"a\":\"0123456789abcdef0123456789abcdef\",\"t\":\"%1\",\"s\":\"dHVubmVsLXNlY3JldC1zM2NyM3Q=\"}"_s
            .arg(QUuid::createUuid().toString(QUuid::WithoutBraces))
            .toUtf8()
            .toBase64());
    const Site site = home.addSite(u"secret-shop-7f3a"_s, {{u"index.php"_s, "<?php echo 1;"}});
    home->tunnels().importToken(u"Office"_s, tunnelToken,
                                {{QUuid::createUuid(), site.id, u"shop.example.com"_s}});
    const QString captureToken = home->inspector().token();
    ASSERT_FALSE(captureToken.isEmpty());

    SettingsWindow *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    FileDialogScript::script();
    const QString target = home.filePath(u"Desktop/KIV-Diagnostics.json"_s);
    QDir().mkpath(home.filePath(u"Desktop"_s));
    auto *exportButton = settings->findChild<QPushButton *>(u"exportDiagnostics"_s);
    test::saveScreenshot(*settings, u"settings"_s, u"settings-general-storage"_s);

    // A cancelled panel changes nothing.
    FileDialogScript::answerNext(std::nullopt);
    QTest::mouseClick(exportButton, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return !FileDialogScript::takeRequests().empty(); }));
    EXPECT_FALSE(QFile::exists(target));
    const std::size_t before = home->activity().size();

    for (int round = 0; round < 2; ++round) {
        FileDialogScript::answerNext(target);
        QTest::mouseClick(exportButton, Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return home->activity().size() == before + round + 1; }));
    }
    const std::vector<FileRequest> requests = FileDialogScript::takeRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().suggestedName, u"KIV-Diagnostics.json"_s);
    EXPECT_EQ(requests.back().title, u"Export Diagnostics"_s) << "a title, with the explanation inside";
    EXPECT_TRUE(requests.back().message.startsWith(u"Includes versions"_s));
    EXPECT_EQ(requests.back().startFolder, QDir::homePath()) << "not the folder KIV was started in";
    EXPECT_EQ(home->activity().front().text, u"Exported diagnostics"_s);
    EXPECT_FALSE(home->error().has_value());

    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const QString &secret : {password, tunnelToken, captureToken, site.name, site.path,
                                  home.filePath({}), QString::number(site.port), database.name}) {
        EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString();
    }
    const nlohmann::json document = nlohmann::json::parse(bytes.toStdString());
    std::vector<std::string> keys;
    for (const auto &[key, value] : document.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "build", "capture", "excluded", "generatedAt",
                                              "macOS", "routing", "runtimes", "schemaVersion", "services",
                                              "sites", "tools"}));
    // The keys of the file itself come out sorted too, not only after parsing.
    EXPECT_LT(bytes.indexOf("\"appVersion\""), bytes.indexOf("\"build\""));
    EXPECT_LT(bytes.indexOf("\"generatedAt\""), bytes.indexOf("\"tools\""));
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(QString::fromStdString(document["macOS"].get<std::string>()), OperatingSystemRelease::current())
        << "the operating system, not the C library";
    EXPECT_EQ(document["sites"], (nlohmann::json{{"running", 0}, {"secured", 0}, {"total", 1}}));
    EXPECT_EQ(document["services"], nlohmann::json::array());
    EXPECT_EQ(document["capture"]["savedEvents"], 0);
    EXPECT_EQ(document["tools"].size(), 3U);
    EXPECT_EQ(document["tools"][2]["tool"], "cloudflared");
    EXPECT_EQ(document["excluded"].size(), 6U);
    EXPECT_TRUE(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"_s)
                    .match(QString::fromStdString(document["generatedAt"].get<std::string>()))
                    .hasMatch());

    // A folder that is gone: the model's error, nothing recorded.
    FileDialogScript::answerNext(home.filePath(u"gone/KIV-Diagnostics.json"_s));
    QTest::mouseClick(exportButton, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->error().has_value(); }));
    EXPECT_EQ(home->activity().size(), before + 2);
}

TEST_F(MaintenanceViews, ImportingAValetConfigurationLinksItsSitesWithTheirPHPVersions)
{
    const test::ValetConfigurationFixture valet = test::ValetConfigurationFixture::write(QDir::homePath());
    // The admin project is a KIV site already: listed, but not checked.
    const Site existing = home->sites().link(valet.admin);
    auto *importAction = window.findChild<QAction *>(u"importSites"_s);
    ASSERT_NE(importAction, nullptr);
    importAction->trigger();
    ASSERT_TRUE(test::waitUntil([] { return test::shown<MigrationView>() != nullptr; }));
    MigrationView *sheet = test::shown<MigrationView>();
    ASSERT_EQ(sheet->report().candidates.size(), 3U);
    EXPECT_EQ(sheet->selected(), (std::set<QString>{valet.blog, valet.shop}));
    const struct
    {
        QString name;
        QString detail;
        QString path;
    } rows[] = {
        {u"admin"_s, u""_s, u"~/Sites/admin"_s},
        {u"blog"_s, u"PHP 8.3 · 1 aliases"_s, u"~/code/blog"_s},
        {u"shop"_s, u"PHP 8.2"_s, u"~/Sites/shop"_s},
    };
    const auto paths = sheet->findChildren<QLabel *>(u"migrationCandidatePath"_s);
    ASSERT_EQ(paths.size(), 3);
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].name.toStdString());
        EXPECT_EQ(sheet->report().candidates[row].name, rows[row].name);
        EXPECT_EQ(MigrationView::detailLine(sheet->report().candidates[row]), rows[row].detail);
        EXPECT_EQ(paths[static_cast<qsizetype>(row)]->text(), rows[row].path);
    }
    EXPECT_EQ(sheet->findChildren<QLabel *>(u"migrationCandidateDetail"_s).size(), 2) << "none for admin";
    auto *add = sheet->findChild<QPushButton *>(u"migrationAdd"_s);
    EXPECT_EQ(add->text(), u"Add 2 Sites"_s);
    EXPECT_EQ(sheet->findChild<QCheckBox *>(u"migrationCertificates"_s), nullptr) << "no candidate has one";
    test::saveScreenshot(*sheet, u"maintenance"_s, u"migration-sheet"_s);

    // Checking the existing site too: it comes back unchanged and counts in the activity line.
    sheet->findChildren<QCheckBox *>(u"migrationCandidateToggle"_s).at(0)->click();
    EXPECT_EQ(add->text(), u"Add 3 Sites"_s);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return test::shown<MigrationView>() == nullptr; }));
    EXPECT_FALSE(home->viewState().showMigration());
    std::map<QString, Site> byPath;
    for (const Site &site : home->sites().sites()) {
        byPath.emplace(site.path, site);
    }
    ASSERT_EQ(byPath.size(), 3U) << "no second site for the admin folder";
    EXPECT_EQ(byPath.at(valet.admin).id, existing.id);
    EXPECT_EQ(byPath.at(valet.blog).phpVersion, u"8.3"_s);
    EXPECT_EQ(byPath.at(valet.shop).phpVersion, u"8.2"_s);
    EXPECT_EQ(byPath.at(valet.blog).name, u"blog"_s);
    for (const auto &[path, site] : byPath) {
        EXPECT_FALSE(home.isRunning(site)) << "imported sites start stopped";
    }
    EXPECT_EQ(home->viewState().selectedSiteID(), existing.id)
        << "the first returned site, in candidate order";
    EXPECT_EQ(home->viewState().selection(), Destination::sites);
    EXPECT_EQ(home->activity().front().text, u"Linked 3 existing sites"_s);
}

TEST_F(MaintenanceViews, WithoutAnotherToolTheImportSheetHasNothingToAdd)
{
    home->viewState().setShowMigration(true);
    ASSERT_TRUE(test::waitUntil([] { return test::shown<MigrationView>() != nullptr; }));
    MigrationView *sheet = test::shown<MigrationView>();
    EXPECT_NE(sheet->findChild<EmptyPanel *>(u"migrationEmpty"_s), nullptr);
    auto *add = sheet->findChild<QPushButton *>(u"migrationAdd"_s);
    EXPECT_EQ(add->text(), u"Add 0 Sites"_s);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_TRUE(sheet->findChild<QCheckBox *>(u"migrationAliases"_s)->isVisible());
    test::saveScreenshot(*sheet, u"maintenance"_s, u"migration-sheet-empty"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"migrationCancel"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !home->viewState().showMigration(); }));
}

TEST_F(MaintenanceViews, TheHelpWindowOpensOnceAndShowsTheGuidesAfresh)
{
    QTest::keyClick(&window, Qt::Key_Question, Qt::ControlModifier);
    ASSERT_TRUE(test::waitUntil([] { return test::shown<KIVHelpView>() != nullptr; }));
    KIVHelpView *help = test::shown<KIVHelpView>();
    EXPECT_EQ(help->windowTitle(), u"KIV Help"_s);
    EXPECT_EQ(help->size(), QSize(650, 600));
    EXPECT_EQ(help->minimumSize(), QSize(580, 500));
    test::saveScreenshot(*help, u"maintenance"_s, u"help-window"_s);
    window.findChild<QAction *>(u"helpAction"_s)->trigger();
    EXPECT_EQ(window.findChildren<KIVHelpView *>().size(), 1) << "brought forward, not opened twice";

    QTest::mouseClick(help->findChild<QPushButton *>(u"helpMigrationGuides"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return help->migrationGuides() && help->migrationGuides()->isVisible(); }));
    MigrationGuidesView *guides = help->migrationGuides();
    EXPECT_EQ(guides->source(), MigrationGuidesView::Source::sail);
    test::saveScreenshot(*guides, u"maintenance"_s, u"migration-guides-sail"_s);
    // The Sail note shows its command as code, not with the backquotes.
    bool codeNote = false;
    for (auto *label : guides->findChildren<QLabel *>()) {
        if (label->text().contains(u"sail down -v"_s)) {
            codeNote = true;
            EXPECT_EQ(label->textFormat(), Qt::MarkdownText);
        }
    }
    EXPECT_TRUE(codeNote);
    auto *copy = guides->findChildren<CopyButton *>(u"guideCommandCopy"_s).first();
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), u"kiv composer check-platform-reqs"_s);
    EXPECT_TRUE(copy->isShowingConfirmation());

    QTest::mouseClick(guides->findChild<QToolButton *>(u"guideSource-MAMP"_s), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return guides->findChild<QWidget *>(u"guide-Laravel Sail"_s) == nullptr; }));
    EXPECT_TRUE(guides->findChildren<CopyButton *>(u"guideCommandCopy"_s).isEmpty())
        << "MAMP has no commands";
    EXPECT_EQ(guides->findChildren<QLabel *>(u"guideLink"_s).size(), 2);
    EXPECT_NE(guides->findChild<QWidget *>(u"guideAdvice"_s), nullptr);
    test::saveScreenshot(*guides, u"maintenance"_s, u"migration-guides-mamp"_s);
    QTest::keyClick(guides, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return help->migrationGuides() == nullptr; }));

    QTest::mouseClick(help->findChild<QPushButton *>(u"helpMigrationGuides"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return help->migrationGuides() != nullptr; }));
    EXPECT_EQ(help->migrationGuides()->source(), MigrationGuidesView::Source::sail) << "a fresh sheet";
    help->migrationGuides()->accept();
    ASSERT_TRUE(test::waitUntil([&] { return help->migrationGuides() == nullptr; }));

    QTest::mouseClick(help->findChild<QPushButton *>(u"helpDatabases"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return help->databases() && help->databases()->isVisible(); }));
    help->databases()->reject();
}

TEST_F(MaintenanceViews, TheShortcutsPageStoresABindingAndRefusesOneAlreadyTaken)
{
    SettingsWindow *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    choose(settings, SettingsWindow::Page::shortcuts);
    auto *show = settings->findChild<QKeySequenceEdit *>(u"shortcut-openKIV"_s);
    auto *stop = settings->findChild<QKeySequenceEdit *>(u"shortcut-stopAll"_s);
    ASSERT_NE(show, nullptr);
    show->setKeySequence(QKeySequence(u"Ctrl+Alt+K"_s));
    Q_EMIT show->editingFinished();
    EXPECT_EQ(home->shortcuts().bindings().at(u"openKIV"_s), u"Ctrl+Alt+K"_s);
    // Stored where the next start reads them.
    EXPECT_EQ(GlobalShortcuts(home->defaults()).bindings(), home->shortcuts().bindings());

    stop->setKeySequence(QKeySequence(u"Ctrl+Alt+K"_s));
    Q_EMIT stop->editingFinished();
    EXPECT_EQ(settings->findChild<ErrorLine *>(u"shortcutsError"_s)->message(),
              u"Ctrl+Alt+K is already the shortcut of ‘Show KIV’."_s);
    EXPECT_TRUE(stop->keySequence().isEmpty()) << "the refused keys are not shown as kept";
    EXPECT_FALSE(home->shortcuts().bindings().contains(u"stopAll"_s));
    test::saveScreenshot(*settings, u"settings"_s, u"settings-shortcuts"_s);

    QTest::mouseClick(settings->findChild<QToolButton *>(u"clearShortcut-openKIV"_s), Qt::LeftButton);
    EXPECT_TRUE(home->shortcuts().bindings().empty());
    EXPECT_TRUE(show->keySequence().isEmpty());
}

TEST_F(MaintenanceViews, TheUninstallSheetListsWhatGoesAndRefusesABuildFolder)
{
    SettingsWindow *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"uninstallKIV"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return test::shown<UninstallKIVView>() != nullptr; }));
    UninstallKIVView *sheet = test::shown<UninstallKIVView>();
    // The test program is no installed KIV: refused before anything changes.
    auto *review = sheet->findChild<QLabel *>(u"uninstallReview"_s);
    EXPECT_EQ(review->text(), u"Run the installed KIV app to uninstall it."_s);
    EXPECT_FALSE(sheet->findChild<QWidget *>(u"uninstallDataWarning"_s)->isVisible());
    sheet->findChild<QCheckBox *>(u"uninstallRemoveData"_s)->click();
    EXPECT_TRUE(sheet->findChild<QWidget *>(u"uninstallDataWarning"_s)->isVisible());
    test::saveScreenshot(*sheet, u"maintenance"_s, u"uninstall-sheet"_s);
    // Nothing offers an uninstall that could only refuse, and the refusal is said once.
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"uninstallConfirm"_s)->isVisible());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"uninstallCancel"_s)->isVisible());
    EXPECT_FALSE(sheet->findChild<QLabel *>(u"uninstallError"_s)->isVisible());
    EXPECT_EQ(review->text(), u"Run the installed KIV app to uninstall it."_s);
    EXPECT_FALSE(sheet->isWorking());
    EXPECT_FALSE(home->isShuttingDown());
    EXPECT_TRUE(QDir(home.root()).exists());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(test::waitUntil([] { return test::shown<UninstallKIVView>() == nullptr; }));
}

TEST(UninstallSheet, ListsEveryItemTheReviewFound)
{
    // An installed app in a home whose data root is the default one.
    test::FakeHome home;
    const QString prefix = home.filePath(u"opt/kiv"_s);
    test::writeFile(prefix + u"/bin/KIV"_s, "app", 0755);
    test::writeFile(prefix + u"/bin/kiv-cli"_s, "cli", 0755);
    test::writeFile(prefix + u"/share/kiv/app-info.json"_s, R"({"identifier": "com.qon.kiv"})");
    const QString root = KIVIdentity::dataRoot(home.path(), EnvironmentMap());
    KIVPaths::ensureDirectory(root);
    AppModel model(AppModel::Settings{
        .root = DataRoot(root),
        .sources = PackageSources::fromBuildSettings(),
        .routing = LocalRoutingManager::Context{.root = DataRoot(root)},
        .applicationProgram = prefix + u"/bin/KIV"_s,
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
    test::writeFile(home.filePath(u".zshrc"_s), "export EDITOR=vim\n");
    TerminalIntegration::apply(
        TerminalIntegration::review(KIVShell::zsh, home.path(), root, false, currentEnvironment()), root);
    model.loginItem().applyEnabled(true);

    UninstallKIVView sheet(model.uninstaller());
    sheet.show();
    auto *review = sheet.findChild<QLabel *>(u"uninstallReview"_s);
    const QStringList kept = review->text().split(u'\n');
    EXPECT_EQ(kept,
              (QStringList{
                  u"What uninstalling removes:"_s, u"•  The login item ~/.config/autostart/kiv.desktop"_s,
                  u"•  KIV’s PATH setup in ~/.zshrc"_s, u"•  Move to Trash: ~/opt/kiv/bin/KIV"_s,
                  u"•  Move to Trash: ~/opt/kiv/bin/kiv-cli"_s, u"•  Move to Trash: ~/opt/kiv/share/kiv"_s}));
    sheet.findChild<QCheckBox *>(u"uninstallRemoveData"_s)->click();
    const QStringList all = review->text().split(u'\n');
    EXPECT_EQ(all.at(3), u"•  Move to Trash: ~/.local/share/KIV"_s) << "the data root goes first";
    EXPECT_TRUE(all.last().startsWith(u"•  KIV’s settings in ~/.config/"_s)) << all.last().toStdString();
    test::saveScreenshot(sheet, u"maintenance"_s, u"uninstall-sheet-review"_s);
    test::awaitWithin(model.shutDown());
}

} // namespace
} // namespace kiv
