// The pages' web views come from a module opened on first use. Where it is missing, or the file
// is no module, every page that shows a web page says why in place of the page, and nothing is made.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/support/ErrorLine.h"
#include "app/support/WebViews.h"
#include "app/views/debugger/SPXDashboardWebView.h"
#include "app/views/mail/InspectorMailHTML.h"
#include "app/views/sites/SiteWebPreview.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(WebViews, EveryWebPageSaysWhyWhereTheModuleCannotBeOpened)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notAModule = folder.filePath(u"kiv-webengine.so"_s);
    QFile file(notAModule);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a shared library\n");
    file.close();
    struct Case
    {
        const char *name;
        QStringList locations;
        QString sentenceStart;
    };
    const Case cases[] = {
        {"missing",
         {folder.filePath(u"lib/kiv/kiv-webengine.so"_s)},
         u"The web view module kiv-webengine.so is not installed: install the package kiv-web-preview for "
         "previews (sudo apt install kiv-web-preview)."_s},
        {"not a module",
         {folder.filePath(u"elsewhere.so"_s), notAModule},
         u"The web view module %1 could not be opened: "_s.arg(notAModule)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WebViews webViews(c.locations);
        const auto expectSentence = [&](const QString &shown) {
            EXPECT_TRUE(shown.startsWith(c.sentenceStart)) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(u'.')) << shown.toStdString();
            EXPECT_FALSE(shown.contains(u".."_s)) << shown.toStdString();
            EXPECT_EQ(shown, webViews.failure());
        };

        SiteWebPreview preview(webViews, QUrl(u"http://127.0.0.1:8101/"_s));
        EXPECT_EQ(preview.view(), nullptr);
        ASSERT_NE(preview.findChild<ErrorLine *>(), nullptr);
        expectSentence(preview.findChild<ErrorLine *>()->message());

        SPXDashboardWebView dashboard(webViews, QUrl(u"http://127.0.0.1:39001/?SPX_UI_URI=/"_s));
        EXPECT_EQ(dashboard.view(), nullptr);
        ASSERT_NE(dashboard.findChild<ErrorLine *>(), nullptr);
        expectSentence(dashboard.findChild<ErrorLine *>()->message());
        if (c.locations.size() == 1) {
            dashboard.resize(900, 640);
            dashboard.show();
            test::saveScreenshot(dashboard, u"debugger"_s, u"spx-dashboard-module-missing"_s);
        }

        InspectorMailHTML mail(webViews);
        mail.resize(600, 400);
        mail.show();
        mail.setHTML(u"<p>Hello</p>"_s);
        EXPECT_EQ(mail.view(), nullptr);
        EXPECT_EQ(mail.state(), MailPreviewLoadState::failed)
            << "no automatic retry of a module that is not there";
        expectSentence(mail.failure());
        EXPECT_EQ(mail.findChild<QLabel *>(u"previewFailureText"_s)->text(), mail.failure());
        EXPECT_TRUE(mail.findChild<QWidget *>(u"previewFailure"_s)->isVisible());
        if (c.locations.size() == 1) {
            test::saveScreenshot(mail, u"mail"_s, u"mail-preview-module-missing"_s);
        }
    }
}

} // namespace
} // namespace kiv
