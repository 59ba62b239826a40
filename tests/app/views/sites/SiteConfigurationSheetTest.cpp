// The site settings sheet: its two text formats, the rows each kind shows, a running site that
// is reconfigured and then answers with its new header, an edit made elsewhere meanwhile, which
// is refused inside the sheet with everything typed kept, and a document root in a dot folder.
#include "app/views/sites/SiteConfigurationSheet.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/support/ErrorLine.h"
#include "app/views/sites/SiteDetail.h"
#include "app/views/sites/SiteSettingsText.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QString headersOutcome(const QString &text)
{
    try {
        return SiteSettingsText::headersText(SiteSettingsText::headers(text));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

TEST(SiteSettingsText, AliasesAndHeadersReadBackAsTheSheetShowsThem)
{
    EXPECT_EQ(SiteSettingsText::aliases(u" api.shop.test ,, admin.shop.test,"_s),
              (QStringList{u"api.shop.test"_s, u"admin.shop.test"_s}));
    EXPECT_TRUE(SiteSettingsText::aliases(QString()).isEmpty());
    EXPECT_EQ(SiteSettingsText::aliases(u"api.shop.test admin.shop.test"_s),
              QStringList{u"api.shop.test admin.shop.test"_s})
        << "blanks do not separate; the registry refuses such an alias";
    EXPECT_EQ(SiteSettingsText::aliasesText({u"a.test"_s, u"b.test"_s}), u"a.test, b.test"_s);

    struct Case
    {
        const char *label;
        QString text;
        QString outcome;
    };
    const Case cases[] = {
        {"one line, then blank lines", u"X-Project: KIV\n\n   \t\n"_s, u"X-Project: KIV"_s},
        {"colons in the value", u"X-Time:  12:30:00 "_s, u"X-Time: 12:30:00"_s},
        {"canonical names, sorted", u"x-project: KIV\ncache-control: no-store"_s,
         u"Cache-Control: no-store\nX-Project: KIV"_s},
        {"no colon", u"X-Project KIV"_s, u"Write each header as Name: Value."_s},
        {"twice in two spellings", u"X-Project: a\nx-project: b"_s,
         u"Each response header can appear only once."_s},
        {"empty name", u": value"_s,
         u"‘’ is not a supported custom response header. Use cache, security, CORS, or X- headers; routing, "
         "authentication, and transport headers are managed by the server."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(headersOutcome(c.text), c.outcome);
    }
}

/// The sheet over the site detail pane, opened from its "Site Settings…" action.
struct OpenedSheet
{
    OpenedSheet(AppModel &model, const Site &site)
        : pane(sitesContextOf(model))
    {
        model.viewState().setSelectedSiteID(site.id);
        pane.setSite(site.id);
        pane.resize(640, 800);
        pane.show();
        pane.findChild<QAction *>(u"siteSettings"_s)->trigger();
        sheet = pane.findChild<SiteConfigurationSheet *>();
        EXPECT_NE(sheet, nullptr);
    }
    QString error() const { return test::find<ErrorLine>(sheet, u"siteSettingsError"_s)->message(); }
    bool isOpen() const { return !sheet.isNull() && sheet->isVisible(); }
    void save() const
    {
        QTest::mouseClick(test::find<QPushButton>(sheet, u"saveSiteSettings"_s), Qt::LeftButton);
    }

    SiteDetail pane;
    QPointer<SiteConfigurationSheet> sheet;
};

TEST(SiteConfigurationSheet, EachKindShowsItsOwnRows)
{
    test::ModelInHome home;
    Site site = home.addSite(u"app"_s, {{u"index.html"_s, "app"}});
    struct Case
    {
        SiteKind kind;
        std::vector<const char *> shown;
        std::vector<const char *> hidden;
    };
    const Case cases[] = {
        {SiteKind::proxy,
         {"proxyTarget", "responseHeadersToggle"},
         {"documentRoot", "frontController", "spaFallback", "directoryListing", "nodeScript"}},
        {SiteKind::node,
         {"nodeScript", "documentRoot"},
         {"responseHeadersToggle", "frontController", "proxyTarget"}},
        {SiteKind::staticSite,
         {"spaFallback", "directoryListing", "responseHeadersToggle"},
         {"frontController"}},
        {SiteKind::php, {"frontController", "phpWorkers", "directoryListing"}, {"spaFallback"}},
        {SiteKind::laravel, {"frontController", "phpWorkers"}, {"spaFallback", "directoryListing"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        site.kind = c.kind;
        SiteConfigurationSheet sheet(sitesContextOf(home.model()), site);
        sheet.show();
        for (const char *name : c.shown) {
            EXPECT_TRUE(sheet.findChild<QWidget *>(QString::fromLatin1(name))->isVisibleTo(&sheet)) << name;
        }
        for (const char *name : c.hidden) {
            EXPECT_FALSE(sheet.findChild<QWidget *>(QString::fromLatin1(name))->isVisibleTo(&sheet)) << name;
        }
        // The headers start collapsed, and the first click opens them.
        auto *headersToggle = sheet.findChild<QToolButton *>(u"responseHeadersToggle"_s);
        auto *headers = sheet.findChild<QPlainTextEdit *>(u"responseHeaders"_s);
        EXPECT_FALSE(headers->isVisibleTo(&sheet));
        if (headersToggle->isVisibleTo(&sheet)) {
            EXPECT_FALSE(headersToggle->isChecked());
            QTest::mouseClick(headersToggle, Qt::LeftButton);
            EXPECT_TRUE(headers->isVisibleTo(&sheet));
            QTest::mouseClick(headersToggle, Qt::LeftButton);
            EXPECT_FALSE(headers->isVisibleTo(&sheet));
        }
        auto *workers = sheet.findChild<QSpinBox *>(u"phpWorkers"_s);
        EXPECT_EQ(workers->minimum(), 2);
        EXPECT_EQ(workers->maximum(), 32);
    }
}

TEST(SiteConfigurationSheet, ARunningSiteGetsItsAliasesAndAnswersWithTheNewHeader)
{
    test::ModelInHome home;
    home.load();
    Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "<h1>Docs</h1>"}});
    docs.responseHeaders = {{u"Cache-Control"_s, u"no-store"_s}};
    syncWait(home->sites().updateInBackground(docs));
    test::awaitWithin(home->siteStart().startSite(home.stored(docs.id)), 120s);
    ASSERT_TRUE(home.isRunning(docs)) << home->error().value_or(u""_s).toStdString();

    OpenedSheet opened(home.model(), home.stored(docs.id));
    EXPECT_TRUE(test::find<QLineEdit>(opened.sheet, u"aliases"_s)->text().isEmpty());
    EXPECT_EQ(test::find<QPlainTextEdit>(opened.sheet, u"responseHeaders"_s)->toPlainText(),
              u"Cache-Control: no-store"_s);
    test::find<QToolButton>(opened.sheet, u"responseHeadersToggle"_s)->click();
    QTest::keyClicks(test::find<QLineEdit>(opened.sheet, u"aliases"_s), u"api.docs.test, admin.docs.test"_s);
    test::find<QPlainTextEdit>(opened.sheet, u"responseHeaders"_s)->appendPlainText(u"x-project: KIV"_s);
    test::saveScreenshot(*opened.sheet, u"sites"_s, u"site-settings"_s);
    opened.save();
    EXPECT_TRUE(opened.sheet->isSaving());
    EXPECT_FALSE(test::find<QPushButton>(opened.sheet, u"saveSiteSettings"_s)->isEnabled())
        << "no second save meanwhile";
    ASSERT_TRUE(test::waitUntil([&] { return !opened.isOpen(); }, 120s)) << opened.error().toStdString();

    const Site stored = home.stored(docs.id);
    EXPECT_EQ(stored.aliases, (QStringList{u"api.docs.test"_s, u"admin.docs.test"_s}));
    EXPECT_EQ(stored.responseHeaders.at(u"X-Project"_s), u"KIV"_s);
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(stored); }, 120s));
    const test::HttpAnswer answer = test::httpRequest(static_cast<quint16>(stored.port), "/");
    EXPECT_EQ(answer.header("X-Project"), "KIV") << answer.head.toStdString();
    EXPECT_EQ(home->activity().front().text, u"Updated docs"_s);
}

TEST(SiteConfigurationSheet, AnEditMadeElsewhereIsRefusedInTheSheetAndTheTypedTextStays)
{
    test::ModelInHome home;
    const Site shop = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    OpenedSheet opened(home.model(), shop);
    QTest::keyClicks(test::find<QLineEdit>(opened.sheet, u"aliases"_s), u"api.shop.test"_s);
    test::find<QPlainTextEdit>(opened.sheet, u"responseHeaders"_s)->setPlainText(u"X-Project KIV"_s);
    opened.save();
    EXPECT_EQ(opened.error(), u"Write each header as Name: Value."_s);
    EXPECT_FALSE(opened.sheet->isSaving()) << "nothing is sent for a malformed header";

    home->sites().toggleFavorite(home.stored(shop.id));
    test::find<QPlainTextEdit>(opened.sheet, u"responseHeaders"_s)->setPlainText(u"X-Project: KIV"_s);
    opened.save();
    ASSERT_TRUE(test::waitUntil([&] { return !opened.sheet->isSaving(); }, 60s));
    EXPECT_EQ(opened.error(),
              u"This site changed while Site Settings was open. Close and reopen its settings to "
              "review the current values."_s);
    EXPECT_FALSE(home->error().has_value()) << "the sentence shows in the sheet, not the window";
    EXPECT_TRUE(opened.isOpen());
    EXPECT_EQ(test::find<QLineEdit>(opened.sheet, u"aliases"_s)->text(), u"api.shop.test"_s);
    EXPECT_EQ(test::find<QPlainTextEdit>(opened.sheet, u"responseHeaders"_s)->toPlainText(),
              u"X-Project: KIV"_s);
    EXPECT_TRUE(home.stored(shop.id).aliases.isEmpty());
}

TEST(SiteConfigurationSheet, ADocumentRootInAHiddenFolderIsRefusedInTheSheet)
{
    test::ModelInHome home;
    const Site blog =
        home.addSite(u"blog"_s, {{u"index.html"_s, "blog"},
                                 {u".git/config"_s, "url = https://ada:token@example.invalid/x"},
                                 {u"node_modules/.bin/vite"_s, "#!/bin/sh"}});
    ASSERT_TRUE(QFile::link(u".git"_s, blog.path + u"/www"_s));
    OpenedSheet opened(home.model(), blog);
    for (const QString &root : {u".git"_s, u"www"_s, u"node_modules/.bin"_s}) {
        SCOPED_TRACE(root.toStdString());
        QLineEdit *field = test::find<QLineEdit>(opened.sheet, u"documentRoot"_s);
        field->clear();
        QTest::keyClicks(field, root);
        opened.save();
        ASSERT_TRUE(test::waitUntil([&] { return !opened.sheet->isSaving(); }, 60s));
        EXPECT_EQ(opened.error(), DocumentRootPolicy::refusal());
        EXPECT_TRUE(opened.isOpen());
        EXPECT_EQ(home.stored(blog.id).customDocumentRoot, std::nullopt);
    }
}

} // namespace
} // namespace kiv
