// The local domains and HTTPS page: what it offers for each published routing status, and the
// whole road from "Enable Local Domains…" through the pkexec stand-in and the helper set-up to
// a running gateway, the need of a repair and a disable, against the real routing manager in a
// fake home.
#include "app/views/settings/LocalRoutingView.h"
#include "app/shell/AreaContexts.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/MainWindow.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/RunLine.h"
#include "app/views/settings/LocalRoutingPresentation.h"
#include "app/views/settings/LocalRoutingSheet.h"
#include "app/views/settings/SettingsWindow.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using LocalRoutingPresentation::Action;
using LocalRoutingPresentation::ActionButton;

LocalRoutingStatus notInstalled()
{
    return LocalRoutingStatus{};
}

LocalRoutingStatus enabled(bool needsRepair = false, bool ready = false)
{
    LocalRoutingStatus status;
    status.helperEnabled = true;
    status.helperRegistered = true;
    status.helperStatus = u"Enabled"_s;
    status.needsHelperRepair = needsRepair;
    status.isSystemReady = ready;
    return status;
}

TEST(LocalRoutingPresentation, StatusLineAndActionRowFollowThePublishedStatus)
{
    LocalRoutingStatus awaiting;
    awaiting.helperRegistered = true;
    awaiting.helperStatus = u"Needs administrator approval"_s;
    LocalRoutingStatus foreign;
    foreign.recognizedExistingResolver = true;
    LocalRoutingStatus replaceable = foreign;
    replaceable.canReplaceRecognizedResolver = true;
    LocalRoutingStatus blocked;
    blocked.preflightIssues = {u"Loopback ports 80/TCP are already in use."_s};
    struct Case
    {
        const char *label;
        LocalRoutingStatus status;
        bool gatewayRunning;
        QString text;
        std::vector<ActionButton> actions;
        bool hint;
    };
    const Case cases[] = {
        {"not installed", notInstalled(), false, u"Not installed"_s, {{Action::enable, true}}, false},
        {"ready",
         enabled(false, true),
         true,
         u"Ready"_s,
         {{Action::restartRouting}, {Action::disable}},
         false},
        {"needs repair",
         enabled(true),
         true,
         u"Helper needs repair"_s,
         {{Action::repair}, {Action::disable}},
         false},
        {"gateway running",
         enabled(),
         true,
         u"Gateway running · Local domains unavailable"_s,
         {{Action::restartRouting}, {Action::disable}},
         false},
        {"gateway stopped",
         enabled(),
         false,
         u"Gateway stopped"_s,
         {{Action::restartRouting}, {Action::disable}},
         false},
        {"awaiting approval",
         awaiting,
         false,
         u"Needs administrator approval"_s,
         {{Action::approve}, {Action::disable}},
         false},
        {"foreign resolver still served",
         foreign,
         false,
         u"Not installed"_s,
         {{Action::switchToKIV, false}},
         true},
        {"foreign resolver free to take",
         replaceable,
         false,
         u"Not installed"_s,
         {{Action::switchToKIV, true}},
         false},
        {"preflight issue", blocked, false, u"Not installed"_s, {{Action::enable, false}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(LocalRoutingPresentation::statusText(c.status, c.gatewayRunning), c.text);
        EXPECT_EQ(LocalRoutingPresentation::actions(c.status), c.actions);
        EXPECT_EQ(LocalRoutingPresentation::showsHandoverHint(c.status), c.hint);
    }
}

TEST(LocalRoutingPresentation, SummarisesTheSiteAddressesInPlainTextOrder)
{
    struct Case
    {
        const char *label;
        QStringList addresses;
        QString text;
    };
    const Case cases[] = {
        {"no sites", {}, u"Your sites use .test domains"_s},
        {"one", {u"blog.test"_s}, u"blog.test"_s},
        {"two, sorted", {u"shop.test"_s, u"blog.test"_s}, u"blog.test, shop.test"_s},
        {"three", {u"c.test"_s, u"a.test"_s, u"b.test"_s}, u"a.test, b.test, +1 more"_s},
        {"four", {u"d.test"_s, u"b.test"_s, u"c.test"_s, u"a.test"_s}, u"a.test, b.test, +2 more"_s},
        {"capitals sort first, duplicates stay",
         {u"b.test"_s, u"b.test"_s, u"Z.test"_s},
         u"Z.test, b.test, +1 more"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(LocalRoutingPresentation::siteAddresses(c.addresses), c.text);
    }
}

/// The page over a model whose routing manager has no helper: the published status is set by
/// the test, so each state can be looked at.
class LocalRoutingPageStates : public testing::Test
{
protected:
    void publish(const LocalRoutingStatus &status) { home->localRouting().setSystemStatus(status); }
    QPushButton *button(Action action) const
    {
        return view.findChild<QPushButton *>(LocalRoutingPresentation::objectName(action));
    }
    QString text(const char *name) const
    {
        return view.findChild<QLabel *>(QString::fromLatin1(name))->text();
    }

    test::ModelInHome home;
    LocalRoutingView view{localRoutingContextOf(home.model())};
};

TEST_F(LocalRoutingPageStates, ShowsNoticesDetailsAndTheHintOnlyWhenTheyApply)
{
    view.resize(640, 480);
    view.show();
    LocalRoutingStatus blocked;
    blocked.preflightIssues = {u"First issue."_s, u"Second issue."_s};
    blocked.systemNotice = u"Local web or DNS ports are in use."_s;
    publish(blocked);
    EXPECT_FALSE(button(Action::enable)->isEnabled());
    EXPECT_TRUE(button(Action::enable)->isVisible());
    EXPECT_FALSE(button(Action::disable)->isVisible());
    EXPECT_EQ(text("systemNotice"), u"Local web or DNS ports are in use."_s);
    auto *details = view.findChild<QToolButton *>(u"preflightDetails"_s);
    auto *issues = view.findChild<QLabel *>(u"preflightIssues"_s);
    EXPECT_TRUE(details->isVisible());
    EXPECT_FALSE(issues->isVisible()) << "collapsed at first";
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_TRUE(issues->isVisible());
    EXPECT_EQ(issues->text(), u"First issue.\n\nSecond issue."_s);

    LocalRoutingStatus foreign;
    foreign.recognizedExistingResolver = true;
    foreign.systemNotice = u"An existing .test configuration is ready to transfer."_s;
    publish(foreign);
    EXPECT_FALSE(details->isVisible());
    EXPECT_FALSE(button(Action::switchToKIV)->isEnabled());
    EXPECT_TRUE(view.findChild<QLabel *>(u"handoverHint"_s)->isVisible());
    foreign.canReplaceRecognizedResolver = true;
    publish(foreign);
    EXPECT_TRUE(button(Action::switchToKIV)->isEnabled());
    EXPECT_FALSE(view.findChild<QLabel *>(u"handoverHint"_s)->isVisible());

    // Cancelling the switch-over asks with the page's words and starts nothing.
    MessageBoxScript::script();
    MessageBoxScript::answerNext(false);
    QTest::mouseClick(button(Action::switchToKIV), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([] { return !MessageBoxScript::takeShown().isEmpty(); }));
    EXPECT_FALSE(view.isBusy());
    EXPECT_EQ(home->runningOperations(), 0u);
}

TEST_F(LocalRoutingPageStates, NamesTheSelectedSiteOrSummarisesAll)
{
    const Site blog = home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    home.addSite(u"api"_s, {{u"index.html"_s, "api"}});
    view.show();
    EXPECT_EQ(text("siteAddresses"), u"api.test, blog.test, +1 more"_s);
    home->viewState().setSelectedSiteID(blog.id);
    EXPECT_EQ(text("siteAddresses"), u"blog.test"_s);
    home->viewState().setSelectedSiteID(QUuid::createUuid());
    EXPECT_EQ(text("siteAddresses"), u"api.test, blog.test, +1 more"_s) << "a site no longer listed";
}

TEST_F(LocalRoutingPageStates, PutsTheSiteAddressesAtTheTrailingEdgeOnlyOnceTheyWrap)
{
    const Site blog = home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    // Two long names: the summary is then wider than the page in any font a desktop may have.
    home.addSite(u"a-shop-with-a-rather-long-name-for-its-address"_s, {{u"index.html"_s, "shop"}});
    home.addSite(u"an-api-with-an-equally-long-name-for-its-address"_s, {{u"index.html"_s, "api"}});
    home->viewState().setSelectedSiteID(blog.id);
    view.resize(520, 480);
    view.show();
    auto *addresses = view.findChild<QLabel *>(u"siteAddresses"_s);
    ASSERT_TRUE(test::waitUntil([&] { return addresses->isVisible(); }));
    EXPECT_TRUE(addresses->alignment().testFlag(Qt::AlignLeft)) << "one line reads from the leading edge";
    home->viewState().setSelectedSiteID(std::nullopt);
    ASSERT_GT(addresses->heightForWidth(addresses->width()), addresses->fontMetrics().height() * 3 / 2)
        << "the summary wraps at this width";
    EXPECT_TRUE(addresses->alignment().testFlag(Qt::AlignRight));
}

TEST_F(LocalRoutingPageStates, AFailedActionShowsItsSentenceAndFreesTheRowAgain)
{
    view.show();
    home.load();
    publish(notInstalled());
    // This model's routing manager has no helper to register: the action fails at that step.
    QTest::mouseClick(button(Action::enable), Qt::LeftButton);
    auto *row = button(Action::enable)->parentWidget();
    ASSERT_TRUE(test::waitUntil([&] { return !view.isBusy(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(row->isEnabled());
    EXPECT_FALSE(view.findChild<ErrorLine *>(u"localRoutingError"_s)->message().isEmpty());
    auto *runLine = view.findChild<RunLine *>(u"localRoutingProgress"_s);
    EXPECT_TRUE(runLine->progressLine()->text().isEmpty());
    EXPECT_TRUE(runLine->failureLine()->message().isEmpty())
        << "the sentence is said once, in the page's line";
    EXPECT_FALSE(home->localRouting().isRunning()) << "no later step ran";
}

/// The page in the Settings window of a real main window, with the routing helper's machine
/// behind the test kit's systemctl and pkexec stand-ins, on KIV's standard routing ports.
class LocalRoutingPageWindow : public testing::Test
{
protected:
    ~LocalRoutingPageWindow() override { test::awaitWithin(home->localRouting().stop()); }

    LocalRoutingView *openNetworkPage()
    {
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
        auto *settings = window.findChild<SettingsWindow *>();
        EXPECT_NE(settings, nullptr);
        if (settings == nullptr) {
            return nullptr;
        }
        QTest::mouseClick(settings->findChild<QToolButton *>(u"settingsPage-Network"_s), Qt::LeftButton);
        EXPECT_EQ(settings->page(), SettingsWindow::Page::network);
        auto *page = settings->findChild<LocalRoutingView *>();
        EXPECT_TRUE(page && page->isVisible());
        return page;
    }
    static QPushButton *button(LocalRoutingView *page, Action action)
    {
        return page->findChild<QPushButton *>(LocalRoutingPresentation::objectName(action));
    }
    static QString status(LocalRoutingView *page)
    {
        return page->findChild<QLabel *>(u"localRoutingStatus"_s)->text();
    }
    QStringList units() const { return QDir(helper.unitFolder()).entryList(QDir::Files, QDir::Name); }

    test::RoutingHelperStandIn helper;
    test::ModelInHome home{
        [this](const DataRoot &root) { return helper.context(root, LocalRoutingPorts::standard()); }};
    MainWindow window{&home.model()};
};

TEST_F(LocalRoutingPageWindow, EnablesAndDisablesLocalDomainsThroughTheAdministrator)
{
    if (QStandardPaths::findExecutable(u"caddy"_s).isEmpty() ||
        QStandardPaths::findExecutable(u"mkcert"_s).isEmpty()) {
        GTEST_SKIP() << "caddy and mkcert are needed";
    }
    home.addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'blog';"}});
    home.load();
    LocalRoutingView *page = openNetworkPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return status(page) == u"Not installed"_s; }))
        << status(page).toStdString();
    EXPECT_TRUE(button(page, Action::enable)->isEnabled())
        << "refused for: " << page->findChild<QLabel *>(u"preflightIssues"_s)->text().toStdString();
    EXPECT_EQ(page->findChild<QLabel *>(u"siteAddresses"_s)->text(), u"blog.test"_s);
    EXPECT_EQ(page->findChild<QLabel *>(u"certificateTrust"_s)->text(), u"Not set up yet"_s);
    test::saveScreenshot(*page->window(), u"settings"_s, u"local-domains-not-enabled"_s);

    QTest::mouseClick(button(page, Action::enable), Qt::LeftButton);
    EXPECT_TRUE(page->isBusy());
    EXPECT_FALSE(page->findChild<QPushButton *>(u"checkLocalRoutingAgain"_s)->isEnabled())
        << "the whole row waits for the action";
    // The line says the step the run is at, not one text over every step.
    QStringList stepTexts;
    for (const LocalRoutingSetupRun::Step step :
         LocalRoutingSetupRun::steps(LocalRoutingSetupRun::Change::enable)) {
        stepTexts.append(LocalRoutingSetupRun::text(step));
    }
    const QString shown = page->findChild<RunLine *>(u"localRoutingProgress"_s)->progressLine()->text();
    EXPECT_TRUE(stepTexts.contains(shown)) << shown.toStdString();
    test::saveScreenshot(*page->window(), u"settings"_s, u"local-domains-updating"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isBusy(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(page->findChild<ErrorLine *>(u"localRoutingError"_s)->message().isEmpty())
        << page->findChild<ErrorLine *>(u"localRoutingError"_s)->message().toStdString();
    // The administrator was asked once, for the fixed set-up words only, and the set-up wrote
    // exactly the units the core renders for this user.
    const QString setupProgram = QDir(QFileInfo(helper.unitFolder()).path()).filePath(u"kiv-helper-setup"_s);
    EXPECT_EQ(helper.elevationLog(), setupProgram + u" install standard\n"_s);
    const SystemdHelperUnits rendered({}, helper.helperProgram(), ::geteuid());
    QStringList expected;
    for (const SystemdHelperUnits::UnitFile &file :
         rendered.unitFiles(SystemdHelperUnits::Definition::standard)) {
        expected.append(file.name);
        QFile written(helper.unitFolder() + u"/"_s + file.name);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << file.name.toStdString();
        EXPECT_EQ(QString::fromUtf8(written.readAll()), file.contents) << file.name.toStdString();
    }
    expected.sort();
    EXPECT_EQ(units(), expected);
    ASSERT_TRUE(test::waitUntil([&] { return status(page) == u"Ready"_s; })) << status(page).toStdString();
    EXPECT_TRUE(home->localRouting().isRunning());
    EXPECT_TRUE(button(page, Action::restartRouting)->isVisible());
    EXPECT_TRUE(button(page, Action::disable)->isVisible());
    EXPECT_FALSE(button(page, Action::enable)->isVisible());
    test::saveScreenshot(*page->window(), u"settings"_s, u"local-domains-running"_s);

    // The helper's resolver record went missing: checking again offers the repair.
    QFile::remove(helper.resolver());
    QTest::mouseClick(page->findChild<QPushButton *>(u"checkLocalRoutingAgain"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isBusy() && status(page) == u"Helper needs repair"_s; }))
        << status(page).toStdString();
    EXPECT_TRUE(button(page, Action::repair)->isVisible());
    EXPECT_EQ(page->findChild<QLabel *>(u"systemNotice"_s)->text(), LocalRoutingSystem::repairNotice);
    test::saveScreenshot(*page->window(), u"settings"_s, u"local-domains-needs-repair"_s);

    QTest::mouseClick(button(page, Action::disable), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isBusy(); }, std::chrono::seconds(60)));
    EXPECT_EQ(status(page), u"Not installed"_s);
    EXPECT_TRUE(units().isEmpty());
    EXPECT_FALSE(home->localRouting().isRunning());
    EXPECT_EQ(helper.elevationLog(),
              setupProgram + u" install standard\n"_s + setupProgram + u" uninstall standard\n"_s);
}

TEST_F(LocalRoutingPageWindow, SwitchesAnotherToolsLocalhostResolverOverAfterTheConfirmation)
{
    if (QStandardPaths::findExecutable(u"caddy"_s).isEmpty() ||
        QStandardPaths::findExecutable(u"mkcert"_s).isEmpty()) {
        GTEST_SKIP() << "caddy and mkcert are needed";
    }
    test::writeFile(helper.resolver(), "# another tool's\nnameserver 127.0.0.1\n");
    home.load();
    LocalRoutingView *page = openNetworkPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return button(page, Action::switchToKIV)->isVisible(); }));
    EXPECT_TRUE(button(page, Action::switchToKIV)->isEnabled());
    EXPECT_FALSE(button(page, Action::enable)->isVisible());
    EXPECT_EQ(page->findChild<QLabel *>(u"systemNotice"_s)->text(),
              u"An existing .test configuration is ready to transfer."_s);

    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    QTest::mouseClick(button(page, Action::switchToKIV), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return status(page) == u"Ready"_s && !page->isBusy(); },
                                std::chrono::seconds(60)))
        << status(page).toStdString();
    EXPECT_EQ(
        MessageBoxScript::takeShown(),
        QStringList{u"Switch local domains to KIV?: KIV will back up the current .test configuration and "
                    "use local web ports 80 and 443. The previous configuration is restored when you "
                    "disable KIV’s local domains. Projects and databases stay in place."_s});
    const QString setupProgram = QDir(QFileInfo(helper.unitFolder()).path()).filePath(u"kiv-helper-setup"_s);
    EXPECT_EQ(helper.elevationLog(), setupProgram + u" install handover\n"_s);
    EXPECT_TRUE(units().contains(u"kiv-routing-helper-handover.service"_s))
        << units().join(u" "_s).toStdString();

    // The registration in force is the hand-over one, so that is the one disabled.
    QTest::mouseClick(button(page, Action::disable), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isBusy(); }, std::chrono::seconds(60)));
    EXPECT_EQ(helper.elevationLog(),
              setupProgram + u" install handover\n"_s + setupProgram + u" uninstall handover\n"_s);
    EXPECT_TRUE(units().isEmpty());
}

TEST_F(LocalRoutingPageWindow, TheMainWindowPresentsTheSheetWhileAPageAsksForIt)
{
    home.load();
    window.show();
    home->viewState().setShowLocalRoutingSetup(true);
    LocalRoutingSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = window.findChild<LocalRoutingSheet *>();
        return sheet && sheet->isVisible();
    }));
    EXPECT_NE(sheet->view(), nullptr);
    test::saveScreenshot(*sheet, u"settings"_s, u"local-domains-sheet"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"localRoutingDone"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !home->viewState().showLocalRoutingSetup(); }));
    EXPECT_TRUE(test::waitUntil([&] { return window.findChild<LocalRoutingSheet *>() == nullptr; }));
}

} // namespace
} // namespace kiv
