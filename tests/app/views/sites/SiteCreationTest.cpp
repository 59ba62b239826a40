// A new site as the add-site sheet hands it over: a static project made under the projects
// folder and linked, selected and recorded, a taken folder refused before anything is made, and
// a proxy linked without a project folder.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/views/sites/SiteCreation.h"
#include "core/creators/SiteCreator.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(SiteCreation, MakesAStaticProjectRefusesATakenFolderAndLinksAProxy)
{
    test::ModelInHome home;
    home.load();
    SiteCreationRequest request;
    request.name = u"blog"_s;
    request.kind = SiteCreationKind::staticPage;
    test::awaitWithin(SiteCreation::create(sitesContextOf(home.model()), request, {}));
    const QString folder = QDir(KIVPaths::projects()).filePath(u"blog"_s);
    ASSERT_EQ(home->sites().sites().size(), 1u);
    const Site blog = home->sites().sites().front();
    EXPECT_EQ(blog.path, folder);
    EXPECT_EQ(blog.name, u"blog"_s);
    EXPECT_EQ(test::readFile(folder + u"/index.html"_s), SiteCreator::staticPage(u"blog"_s));
    EXPECT_TRUE(SiteCreator::staticPage(u"blog"_s).contains("<h1>blog</h1>"));
    EXPECT_EQ(home->viewState().selectedSiteID(), blog.id);
    EXPECT_EQ(home->viewState().selection(), Destination::sites);
    EXPECT_EQ(home->activity().front().text, u"Created blog"_s);
    EXPECT_FALSE(home.isRunning(blog)) << "a static project is not started";

    // The folder is taken now: refused before anything is written or linked.
    test::writeFile(folder + u"/index.html"_s, "kept");
    try {
        test::awaitWithin(SiteCreation::create(sitesContextOf(home.model()), request, {}));
        ADD_FAILURE() << "a second blog was made";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u"A folder with that name already exists."_s);
    }
    EXPECT_EQ(test::readFile(folder + u"/index.html"_s), "kept");
    EXPECT_EQ(home->sites().sites().size(), 1u);

    SiteCreationRequest proxy;
    proxy.name = u"api"_s;
    proxy.kind = SiteCreationKind::proxy;
    proxy.proxyTarget = u"http://127.0.0.1:9000"_s;
    test::awaitWithin(SiteCreation::create(sitesContextOf(home.model()), proxy, {}));
    ASSERT_EQ(home->sites().sites().size(), 2u);
    const Site api = home.stored(*home->viewState().selectedSiteID());
    EXPECT_EQ(api.name, u"api"_s);
    EXPECT_EQ(api.proxyTarget, u"http://127.0.0.1:9000"_s);
    EXPECT_FALSE(QDir(KIVPaths::projects()).exists(u"api"_s)) << "a proxy has no project folder";
    EXPECT_EQ(home->activity().front().text, u"Added proxy api"_s);
}

} // namespace
} // namespace kiv
