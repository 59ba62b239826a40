// The add-site sheet against the real model in a fake home: the form's rules for each kind, the
// creation of static and proxy sites through the real site registry, the project name and port
// checks made when creation starts, and the folder panel of an existing project.
#include "app/views/sites/AddSiteSheet.h"
#include "app/shell/AreaContexts.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteConfigurationSheet.h"
#include "core/creators/SiteCreator.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/KIVPaths.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/NetworkProbes.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// The sheet over a window of its own, as the main window presents it.
struct ShownSheet
{
    explicit ShownSheet(AppModel &model)
        : sheet(new AddSiteSheet(sitesContextOf(model), &window))
    {
        window.resize(800, 600);
        window.show();
        sheet->open();
    }
    void choose(const QString &kind) const
    {
        auto *picker = test::find<QComboBox>(sheet, u"projectType"_s);
        picker->setCurrentIndex(picker->findData(kind));
    }
    void type(const QString &field, const QString &text) const
    {
        auto *edit = test::find<QLineEdit>(sheet, field);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    QPushButton *primary() const { return test::find<QPushButton>(sheet, u"addSitePrimary"_s); }
    QString error() const { return test::find<ErrorLine>(sheet, u"addSiteError"_s)->message(); }
    bool isOpen() const { return !sheet.isNull() && sheet->isVisible(); }

    QWidget window;
    QPointer<AddSiteSheet> sheet;
};

QStringList activity(AppModel &model)
{
    QStringList texts;
    for (const ActivityItem &item : model.activity()) {
        texts << item.text;
    }
    return texts;
}

TEST(AddSiteSheetForm, EachKindShowsItsOwnControlsAndKeepsWhatWasTyped)
{
    test::ModelInHome home;
    ShownSheet shown(home.model());
    EXPECT_FALSE(test::find<QLineEdit>(shown.sheet, u"projectName"_s)->isVisible())
        << "an existing project has its own name";
    EXPECT_EQ(shown.primary()->text(), u"Choose Folder…"_s);
    EXPECT_TRUE(shown.primary()->isEnabled());
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-existing"_s);

    shown.choose(u"static"_s);
    EXPECT_EQ(shown.primary()->text(), u"Create Site"_s);
    EXPECT_FALSE(shown.primary()->isEnabled()) << "no name yet";
    QTest::keyClicks(test::find<QLineEdit>(shown.sheet, u"projectName"_s), u"B"_s);
    EXPECT_TRUE(shown.primary()->isEnabled()) << "the characters are checked when creation starts";
    shown.choose(u"existing"_s);
    EXPECT_FALSE(test::find<QLineEdit>(shown.sheet, u"projectName"_s)->isVisible());
    shown.choose(u"proxy"_s);
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"projectName"_s)->text(), u"B"_s) << "hidden, not cleared";
    EXPECT_TRUE(test::find<QLineEdit>(shown.sheet, u"proxyTarget"_s)->isVisible());
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"proxyTarget"_s)->text(), u"http://127.0.0.1:3000"_s);

    shown.choose(u"laravel"_s);
    auto *authentication = test::find<QComboBox>(shown.sheet, u"authentication"_s);
    auto *teams = test::find<QCheckBox>(shown.sheet, u"teams"_s);
    EXPECT_FALSE(authentication->isVisible()) << "no starter kit, no authentication";
    EXPECT_FALSE(teams->isVisible());
    auto *kit = test::find<QComboBox>(shown.sheet, u"starterKit"_s);
    kit->setCurrentIndex(kit->findText(u"React"_s));
    EXPECT_TRUE(authentication->isVisible());
    EXPECT_TRUE(teams->isVisible());
    teams->setChecked(true);
    authentication->setCurrentIndex(authentication->findText(u"None"_s));
    EXPECT_FALSE(teams->isEnabled());
    EXPECT_TRUE(teams->isChecked()) << "the toggle keeps its value";
    EXPECT_FALSE(test::find<QCheckBox>(shown.sheet, u"installNode"_s)->isVisible());
    test::find<QToolButton>(shown.sheet, u"laravelOptions"_s)->click();
    EXPECT_TRUE(test::find<QCheckBox>(shown.sheet, u"installNode"_s)->isVisible());
    EXPECT_TRUE(test::find<QCheckBox>(shown.sheet, u"installNode"_s)->isChecked());
    EXPECT_EQ(test::find<QComboBox>(shown.sheet, u"laravelPHP"_s)->itemText(0), u"Default"_s);
    shown.type(u"projectName"_s, u"shop"_s);
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-laravel"_s);

    shown.choose(u"wordpress"_s);
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"wordPressAdministrator"_s)->text(), u"admin"_s);
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"wordPressPassword"_s)->echoMode(), QLineEdit::Password);
    shown.type(u"projectName"_s, u"blog"_s);
    shown.type(u"wordPressTitle"_s, u"The Blog"_s);
    shown.type(u"wordPressEmail"_s, u"ada@example.test"_s);
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-wordpress"_s);
    shown.choose(u"static"_s);
    shown.type(u"projectName"_s, u"demo"_s);
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-static"_s);
    shown.choose(u"proxy"_s);
    shown.type(u"projectName"_s, u"vite"_s);
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-proxy"_s);
}

/// The sheet is as tall as its content at its width, and every control shown lies inside it.
void expectFitted(const ShownSheet &shown)
{
    AddSiteSheet &sheet = *shown.sheet;
    const auto content = [&] {
        const QLayout &layout = *sheet.layout();
        return layout.hasHeightForWidth() ? layout.totalHeightForWidth(sheet.width())
                                          : layout.totalSizeHint().height();
    };
    ASSERT_TRUE(test::waitUntil([&] { return sheet.height() == content(); }))
        << sheet.height() << " for a content of " << content();
    for (const QWidget *child : sheet.findChildren<QWidget *>()) {
        if (child->isVisibleTo(&sheet) && !child->isWindow()) {
            const QRect box(child->mapTo(&sheet, QPoint(0, 0)), child->size());
            EXPECT_TRUE(sheet.rect().contains(box)) << child->objectName().toStdString();
        }
    }
}

TEST(AddSiteSheetForm, TheHeightFollowsEachKindAndTheErrorLineBothWays)
{
    test::ModelInHome home;
    ShownSheet shown(home.model());
    expectFitted(shown);
    const int existing = shown.sheet->height();
    // A refusal's sentence first, then the tallest forms, then back: the sheet shrinks again.
    shown.choose(u"static"_s);
    shown.type(u"projectName"_s, u"Bad"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_FALSE(shown.error().isEmpty());
    expectFitted(shown);
    for (const QString &kind : {u"phpmyadmin"_s, u"wordpress"_s, u"laravel"_s}) {
        SCOPED_TRACE(kind.toStdString());
        shown.choose(kind);
        expectFitted(shown);
        EXPECT_FALSE(shown.error().isEmpty()) << "the refused name is still there to mend";
    }
    // The refusal goes with the name field: "Existing Project" has none.
    shown.choose(u"existing"_s);
    expectFitted(shown);
    EXPECT_EQ(shown.error(), QString());
    EXPECT_EQ(shown.sheet->height(), existing);
    // And with the refused name: a name being mended is not refused before it is tried.
    shown.choose(u"static"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_FALSE(shown.error().isEmpty());
    QTest::keyClick(test::find<QLineEdit>(shown.sheet, u"projectName"_s), Qt::Key_Backspace);
    EXPECT_EQ(shown.error(), QString());
    expectFitted(shown);
}

TEST(AddSiteSheetForm, PHPMyAdminListsLocalMySQLServersOnceAndSelectsTheFirst)
{
    test::ModelInHome home;
    home->services().create(ServiceKind::mysql, u"Main"_s, 3306, u"Default"_s, false, u"kiv"_s);
    const auto connection = [](const char *name, const QString &host, int port,
                               std::optional<QString> socket) {
        return ExternalDatabaseConnection::make(QUuid::createUuid(), QString::fromLatin1(name),
                                                ServiceKind::mysql, host, port, std::move(socket), u"root"_s,
                                                QString(), u"Other"_s);
    };
    // Saved as the connect-database sheet saves them, without passwords; the registry keeps only
    // loopback servers, so only kind, socket and duplicates are left to filter here.
    const nlohmann::json saved = std::vector<ExternalDatabaseConnection>{
        connection("Same", u"localhost"_s, 3306, std::nullopt),
        connection("Legacy", u"::1"_s, 3307, std::nullopt),
        connection("Socket", u"localhost"_s, 3308, u"/run/mysqld/mysqld.sock"_s),
    };
    test::writeFile(ExternalDatabaseConnection::registryPath(DataRoot(home.root())),
                    QByteArray::fromStdString(saved.dump()));
    home->externalDatabases().load();
    ASSERT_EQ(home->externalDatabases().connections().size(), 3U)
        << home->externalDatabases().lastError().value_or(QString()).toStdString();

    const std::vector<DatabaseServerChoice> servers =
        DatabaseServerChoice::list(home->services(), home->externalDatabases());
    ASSERT_EQ(servers.size(), 2U);
    EXPECT_EQ(servers[0].title(), u"Main · 127.0.0.1:3306"_s);
    EXPECT_EQ(servers[1].title(), u"Legacy · [::1]:3307"_s);

    ShownSheet shown(home.model());
    shown.choose(u"phpmyadmin"_s);
    auto *picker = test::find<QComboBox>(shown.sheet, u"databaseServer"_s);
    EXPECT_EQ(picker->currentText(), u"Main · 127.0.0.1:3306"_s);
    EXPECT_EQ(picker->itemText(picker->count() - 1), u"Other Local Server"_s);
    EXPECT_FALSE(test::find<QLineEdit>(shown.sheet, u"databasePort"_s)->isVisible());
    picker->setCurrentIndex(picker->count() - 1);
    Q_EMIT picker->activated(picker->count() - 1);
    EXPECT_TRUE(test::find<QLineEdit>(shown.sheet, u"databasePort"_s)->isVisible());
    EXPECT_EQ(test::find<QLabel>(shown.sheet, u"databaseHost"_s)->text(), u"127.0.0.1"_s);
    shown.choose(u"static"_s);
    shown.choose(u"phpmyadmin"_s);
    EXPECT_EQ(picker->currentText(), u"Main · 127.0.0.1:3306"_s) << "switching back selects the first server";
    // A change of the services that leaves the servers as they are keeps the open list as the
    // user left it, with the row the keyboard moved to.
    picker->showPopup();
    ASSERT_TRUE(picker->view()->isVisible());
    QTest::keyClick(picker->view(), Qt::Key_Down);
    const int highlighted = picker->view()->currentIndex().row();
    ASSERT_GT(highlighted, 0);
    Q_EMIT home->services().changed();
    EXPECT_TRUE(picker->view()->isVisible());
    EXPECT_EQ(picker->view()->currentIndex().row(), highlighted);
    EXPECT_EQ(picker->currentText(), u"Main · 127.0.0.1:3306"_s);
    picker->hidePopup();
    shown.type(u"projectName"_s, u"adminer"_s);
    test::saveScreenshot(*shown.sheet, u"sites"_s, u"add-site-phpmyadmin"_s);
}

TEST(AddSiteSheetCreation, ProjectNamesAreCheckedBeforeAnythingIsMade)
{
    EXPECT_TRUE(SiteCreator::isValidProjectName(u"blog"_s));
    EXPECT_TRUE(SiteCreator::isValidProjectName(u"a"_s));
    EXPECT_TRUE(SiteCreator::isValidProjectName(u"my-site-2"_s));
    EXPECT_TRUE(SiteCreator::isValidProjectName(QString(63, u'a')));

    test::ModelInHome home;
    ShownSheet shown(home.model());
    shown.choose(u"static"_s);
    for (const QString &name : {u"Blog"_s, u"-blog"_s, u"my site"_s, QString(64, u'a')}) {
        SCOPED_TRACE(name.toStdString());
        shown.type(u"projectName"_s, name);
        QTest::mouseClick(shown.primary(), Qt::LeftButton);
        EXPECT_EQ(shown.error(), u"Use lowercase letters, numbers, and hyphens for your project name."_s);
        EXPECT_FALSE(shown.sheet->isCreating());
    }
    // A pasted name keeps its line feed, which a line-end anchor would let through.
    test::find<QLineEdit>(shown.sheet, u"projectName"_s)->setText(u"blog\n"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    EXPECT_EQ(shown.error(), u"Use lowercase letters, numbers, and hyphens for your project name."_s);
    EXPECT_TRUE(shown.isOpen());
    EXPECT_TRUE(home->sites().sites().empty());
    EXPECT_FALSE(QFile::exists(KIVPaths::projects())) << "nothing is made for a refused name";
}

TEST(AddSiteSheetCreation, AStaticSiteIsWrittenLinkedSelectedAndRecorded)
{
    test::ModelInHome home;
    home.load();
    ShownSheet shown(home.model());
    shown.choose(u"static"_s);
    shown.type(u"projectName"_s, u"demo"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.isOpen(); }, 30s)) << shown.error().toStdString();

    const QString folder = KIVPaths::projects() + u"/demo"_s;
    QFile page(folder + u"/index.html"_s);
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_EQ(page.readAll(), SiteCreator::staticPage(u"demo"_s));
    EXPECT_TRUE(SiteCreator::staticPage(u"demo"_s).contains("<title>demo</title>"));
    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site demo = home->sites().sites().front();
    EXPECT_EQ(demo.name, u"demo"_s);
    EXPECT_EQ(demo.kind, SiteKind::staticSite);
    EXPECT_EQ(home->viewState().selectedSiteID(), demo.id);
    EXPECT_EQ(home->viewState().selection(), Destination::sites);
    EXPECT_EQ(activity(home.model()).front(), u"Created demo"_s);
    // The sheet starts no static site itself; the projects folder starts every site it holds.
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(demo); }, 60s))
        << home->sites().state(demo).error().value_or(u"not running"_s).toStdString();
    EXPECT_EQ(activity(home.model()).front(), u"Created demo"_s) << "an automatic start adds no line";

    // The folder left there now stops a second site of that name before anything runs.
    ShownSheet again(home.model());
    again.choose(u"wordpress"_s);
    again.type(u"projectName"_s, u"demo"_s);
    QTest::mouseClick(again.primary(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !again.sheet->isCreating() && !again.error().isEmpty(); }));
    EXPECT_EQ(again.error(), u"A folder with that name already exists."_s);
    EXPECT_TRUE(again.isOpen());
    EXPECT_EQ(home->sites().sites().size(), 1U);
}

TEST(AddSiteSheetCreation, AProxyIsRefusedWithTheRegistrysSentenceThenAdded)
{
    test::ModelInHome home;
    home.load();
    ShownSheet shown(home.model());
    shown.choose(u"proxy"_s);
    shown.type(u"projectName"_s, u"vite"_s);
    shown.type(u"proxyTarget"_s, u"http://example.com:3000"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.sheet->isCreating() && !shown.error().isEmpty(); }));
    EXPECT_EQ(shown.error(),
              u"Proxy targets must be localhost, a 127.x.x.x address, or ::1. External hosts and "
              "DNS aliases are not allowed."_s);
    EXPECT_TRUE(shown.isOpen());
    EXPECT_TRUE(home->activity().empty()) << "a refusal records nothing";
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"projectName"_s)->text(), u"vite"_s)
        << "nothing typed is lost";

    shown.type(u"proxyTarget"_s, u"http://127.0.0.1:5173"_s);
    QTest::keyClick(test::find<QLineEdit>(shown.sheet, u"proxyTarget"_s), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.isOpen(); }, 30s)) << shown.error().toStdString();
    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site vite = home->sites().sites().front();
    EXPECT_EQ(vite.kind, SiteKind::proxy);
    EXPECT_EQ(vite.proxyTarget, u"http://127.0.0.1:5173"_s);
    EXPECT_EQ(home->viewState().selectedSiteID(), vite.id);
    EXPECT_EQ(activity(home.model()), QStringList{u"Added proxy vite"_s});
}

TEST(AddSiteSheetCreation, APHPMyAdminPortThatIsNoNumberIsRefused)
{
    test::ModelInHome home;
    home.load();
    ShownSheet shown(home.model());
    shown.choose(u"phpmyadmin"_s);
    shown.type(u"projectName"_s, u"admin"_s);
    shown.type(u"databasePort"_s, u"33o7"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.sheet->isCreating() && !shown.error().isEmpty(); }));
    EXPECT_EQ(shown.error(), u"Enter a port between 1 and 65535."_s);
    EXPECT_FALSE(QFile::exists(KIVPaths::projects() + u"/admin"_s));
}

TEST(AddSiteSheetCreation, WordPressFieldsAreCheckedByTheCreatorAndThePasswordStaysAfterARefusal)
{
    test::ModelInHome home;
    home.load();
    ShownSheet shown(home.model());
    shown.choose(u"wordpress"_s);
    shown.type(u"projectName"_s, u"blog"_s);
    shown.type(u"wordPressPassword"_s, u"short"_s);
    QTest::mouseClick(shown.primary(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !shown.sheet->isCreating() && !shown.error().isEmpty(); }, 30s));
    EXPECT_EQ(shown.error(),
              u"Enter a site title, administrator username, email address, and a password of at least "
              "eight characters."_s);
    EXPECT_EQ(test::find<QLineEdit>(shown.sheet, u"wordPressPassword"_s)->text(), u"short"_s)
        << "nothing typed is lost";
    EXPECT_TRUE(shown.isOpen());
    EXPECT_FALSE(QFile::exists(KIVPaths::projects() + u"/blog"_s));
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_TRUE(home->sites().sites().empty());
}

TEST(AddSiteSheetWindow, TheSitesToolbarOpensTheSheetAndAnExistingFolderIsLinked)
{
    test::ModelInHome home;
    test::writeFile(home.filePath(u"projects/shop/index.html"_s), "shop");
    MainWindow window(&home.model());
    window.show();
    FileDialogScript::script();
    FileDialogScript::answerNext(home.filePath(u"projects/shop"_s));
    window.findChild<QAction *>(u"addSite"_s)->trigger();
    AddSiteSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (sheet = window.findChild<AddSiteSheet *>()) != nullptr; }));
    EXPECT_TRUE(home->viewState().showAddSite());
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"addSitePrimary"_s), Qt::LeftButton);
    // Recorded once the site is saved.
    ASSERT_TRUE(test::waitUntil([&] { return !activity(home.model()).isEmpty(); }));
    EXPECT_FALSE(home->viewState().showAddSite());
    ASSERT_EQ(home->sites().sites().size(), 1U);
    EXPECT_EQ(home->sites().sites().front().name, u"shop"_s);
    EXPECT_EQ(activity(home.model()).front(), u"Added shop"_s);
    const std::vector<FileRequest> requests = FileDialogScript::takeRequests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].prompt, u"Add Site"_s);

    // The new site's detail pane, in the same window, presents its settings sheet.
    ASSERT_TRUE(test::waitUntil([&] { return window.findChild<QAction *>(u"siteSettings"_s) != nullptr; }));
    window.findChild<QAction *>(u"siteSettings"_s)->trigger();
    SiteConfigurationSheet *settings = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (settings = window.findChild<SiteConfigurationSheet *>()) != nullptr; }));
    EXPECT_EQ(settings->findChild<QLineEdit *>(u"siteName"_s)->text(), u"shop"_s);
    QTest::mouseClick(settings->findChild<QPushButton *>(u"cancelSiteSettings"_s), Qt::LeftButton);
    EXPECT_FALSE(settings->isVisible());
}

} // namespace
} // namespace kiv
