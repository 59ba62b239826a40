// The route list editor against the real site manager: "Add Route" takes the first site that may
// be shared, a site that must stay local is listed but cannot be picked, typed hostnames and
// removed rows change the list it hands back, and without a shareable site nothing can be added.
#include "app/views/sharing/SharingRouteEditor.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A site the sharing policy keeps local (a database administration tool).
Site addAdminSite(test::ModelInHome &home)
{
    return home.addSite(u"admin"_s,
                        {{u"index.php"_s, "<?php"},
                         {u"config.sample.inc.php"_s, "<?php"},
                         {u"libraries/classes/Version.php"_s, "<?php"},
                         {u"libraries/classes/Plugins/Auth/AuthenticationCookie.php"_s, "<?php"}});
}

TEST(SharingRouteEditor, AddsEditsAndRemovesRoutesAndSkipsLocalOnlySites)
{
    test::ModelInHome home;
    home.load();
    const Site admin = addAdminSite(home);
    const Site shop = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    SharingRouteEditor editor(home->sites());
    editor.show();
    QSignalSpy changed(&editor, &SharingRouteEditor::routesChanged);
    auto *add = editor.findChild<QPushButton *>(u"addRoute"_s);
    ASSERT_TRUE(add->isEnabled());

    QTest::mouseClick(add, Qt::LeftButton);
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_EQ(editor.routes().size(), 2u);
    EXPECT_EQ(editor.routes()[0].siteID, shop.id) << "the local-only site listed first is passed over";
    EXPECT_EQ(changed.count(), 2);

    const QList<QComboBox *> pickers = editor.findChildren<QComboBox *>(u"routeSite"_s);
    ASSERT_EQ(pickers.size(), 2);
    auto *items = qobject_cast<QStandardItemModel *>(pickers[0]->model());
    const int adminRow = pickers[0]->findData(admin.id);
    ASSERT_GE(adminRow, 0);
    EXPECT_FALSE(items->item(adminRow)->isEnabled());
    EXPECT_EQ(items->item(adminRow)->text(), u"admin · Local only"_s);
    EXPECT_EQ(pickers[0]->currentData().toUuid(), shop.id);

    // Typed as is: the editor neither trims nor checks, the tunnel manager does on save.
    auto *hostname = editor.findChildren<QLineEdit *>(u"routeHostname"_s)[1];
    QTest::keyClicks(hostname, u" Shop.Example.com"_s);
    EXPECT_EQ(editor.routes()[1].hostname, u" Shop.Example.com"_s);
    EXPECT_TRUE(editor.routes()[0].hostname.isEmpty());

    const QUuid kept = editor.routes()[1].id;
    QTest::mouseClick(editor.findChildren<QToolButton *>(u"removeRoute"_s)[0], Qt::LeftButton);
    ASSERT_EQ(editor.routes().size(), 1u);
    EXPECT_EQ(editor.routes()[0].id, kept);
    EXPECT_TRUE(
        test::waitUntil([&] { return editor.findChildren<QLineEdit *>(u"routeHostname"_s).size() == 1; }));
    EXPECT_EQ(editor.findChild<QLineEdit *>(u"routeHostname"_s)->text(), u" Shop.Example.com"_s);
}

TEST(SharingRouteEditor, WithOnlyLocalSitesNoRouteCanBeAdded)
{
    test::ModelInHome home;
    home.load();
    addAdminSite(home);
    SharingRouteEditor editor(home->sites());
    editor.show();
    auto *add = editor.findChild<QPushButton *>(u"addRoute"_s);
    EXPECT_FALSE(add->isEnabled());

    // A shareable site added later makes the button usable.
    home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    EXPECT_TRUE(test::waitUntil([&] { return add->isEnabled(); }));
}

TEST(SharingRouteEditor, ASiteChangeKeepsTheFieldBeingTypedInAndTheOpenPicker)
{
    test::ModelInHome home;
    home.load();
    home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    SharingRouteEditor editor(home->sites());
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    auto *add = editor.findChild<QPushButton *>(u"addRoute"_s);
    QTest::mouseClick(add, Qt::LeftButton);
    QTest::mouseClick(add, Qt::LeftButton);
    const QList<QLineEdit *> fields = editor.findChildren<QLineEdit *>(u"routeHostname"_s);
    ASSERT_EQ(fields.size(), 2);
    QLineEdit *typing = fields[1];
    typing->setFocus();
    QTest::keyClicks(typing, u"preview.exa"_s);
    typing->setCursorPosition(4);
    const Site blog = home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    QComboBox *picker = editor.findChildren<QComboBox *>(u"routeSite"_s)[0];
    ASSERT_TRUE(test::waitUntil([&] { return picker->findData(blog.id) >= 0; }));
    EXPECT_EQ(editor.findChildren<QLineEdit *>(u"routeHostname"_s)[1], typing) << "the field is kept";
    EXPECT_EQ(typing->text(), u"preview.exa"_s);
    EXPECT_EQ(typing->cursorPosition(), 4);
    EXPECT_TRUE(typing->hasFocus());
    QTest::keyClicks(typing, u"X"_s);
    EXPECT_EQ(editor.routes()[1].hostname, u"prevXiew.exa"_s);

    // An open site picker stays open through a change and lists the new site.
    picker->showPopup();
    ASSERT_TRUE(test::waitUntil([&] { return picker->view()->isVisible(); }));
    const Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    ASSERT_TRUE(test::waitUntil([&] { return picker->findData(docs.id) >= 0; }));
    EXPECT_TRUE(picker->view()->isVisible());
    EXPECT_EQ(picker->currentData().toUuid(), editor.routes()[0].siteID);
    picker->hidePopup();
}
} // namespace
} // namespace kiv
