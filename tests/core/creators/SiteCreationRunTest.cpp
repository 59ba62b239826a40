// A creation run over a real site registry: a static project and a proxy made and linked, told
// once as created and once as finished; a taken folder and a cancellation end the run before
// anything is linked, with the failure both thrown and kept as the outcome.
#include <QDir>

#include <gtest/gtest.h>

#include "core/creators/SiteCreationRun.h"
#include "core/foundation/StoredJson.h"
#include "core/sites/SiteTestSupport.h"
#include "support/EventWait.h"
#include "support/RunWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QCoro::Task<> nothing()
{
    co_return;
}

/// A run over the workspace's registry whose start and pin saving are only counted: neither a
/// static project nor a proxy asks for them.
struct CountedRun
{
    CountedRun(test::SiteWorkspace &workspace, SiteCreationRequest request)
        : run(SiteCreationRun::Context{
                  .creator = {.projects = workspace.project(QString()), .sites = &workspace.manager()},
                  .start =
                      [this](Site) {
                          ++starts;
                          return nothing();
                      },
                  .reconfigure =
                      [this](Site, Site) {
                          ++reconfigurations;
                          return nothing();
                      },
              },
              std::move(request))
    {
        QObject::connect(&run, &SiteCreationRun::created, &run,
                         [this, registry = workspace.root().sitesRegistry()] {
                             ++created;
                             linkedWhenCreated = run.site();
                             storedWhenCreated = test::readFile(registry);
                         });
        QObject::connect(&run, &SiteCreationRun::finished, &run, [this] { ++finished; });
    }

    int starts = 0;
    int reconfigurations = 0;
    int created = 0;
    int finished = 0;
    std::optional<Site> linkedWhenCreated;
    /// The registry file as it was when `created` was sent.
    QByteArray storedWhenCreated;
    SiteCreationRun run;
};

SiteCreationRequest request(const QString &name, SiteCreationKind kind)
{
    SiteCreationRequest made;
    made.name = name;
    made.kind = kind;
    made.proxyTarget = u"http://127.0.0.1:9000"_s;
    return made;
}

TEST(SiteCreationRun, MakesAndLinksAStaticProjectOrAProxyAndFinishesOnce)
{
    struct Case
    {
        const char *label;
        SiteCreationKind kind;
        bool hasFolder;
    };
    const Case cases[] = {{"static", SiteCreationKind::staticPage, true},
                          {"proxy", SiteCreationKind::proxy, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::SiteWorkspace workspace;
        CountedRun counted(workspace, request(u"blog"_s, c.kind));
        const RunOutcome outcome = test::awaitRun(counted.run);

        ASSERT_EQ(workspace.manager().sites().size(), 1U);
        const Site blog = workspace.manager().sites().front();
        EXPECT_EQ(blog.name, u"blog"_s);
        EXPECT_EQ(counted.created, 1);
        EXPECT_EQ(counted.linkedWhenCreated, blog) << "created is sent once the site is linked";
        EXPECT_TRUE(counted.storedWhenCreated.contains(StoredJson::uuid(blog.id).toUtf8())) << "and durable";
        EXPECT_EQ(counted.finished, 1);
        EXPECT_EQ(counted.run.site(), blog);
        EXPECT_FALSE(outcome.failure);
        EXPECT_FALSE(counted.run.openPath()) << "only what a creator installs opens";
        EXPECT_EQ(counted.starts + counted.reconfigurations, 0);
        EXPECT_EQ(QDir(workspace.project(u"blog"_s)).exists(), c.hasFolder);
        if (c.hasFolder) {
            EXPECT_EQ(blog.path, workspace.project(u"blog"_s));
            EXPECT_EQ(test::readFile(blog.path + u"/index.html"_s), SiteCreator::staticPage(u"blog"_s));
        } else {
            EXPECT_EQ(blog.proxyTarget, u"http://127.0.0.1:9000"_s);
        }
        test::awaitWithin(counted.run.wait());
        EXPECT_EQ(counted.finished, 1) << "waiting on a finished run sends nothing again";
    }
}

TEST(SiteCreationRun, ATakenFolderOrACancellationEndsTheRunBeforeAnythingIsLinked)
{
    struct Case
    {
        const char *label;
        bool folderTaken;
        bool cancelled;
        QString failure;
    };
    const Case cases[] = {
        {"taken folder", true, false, u"A folder with that name already exists."_s},
        {"cancelled", false, true, u"cancelled"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::SiteWorkspace workspace;
        if (c.folderTaken) {
            workspace.makeProject(u"blog"_s, {{u"index.html"_s, "kept"}});
        }
        CountedRun counted(workspace, request(u"blog"_s, SiteCreationKind::staticPage));
        if (c.cancelled) {
            counted.run.cancel();
        }
        EXPECT_EQ(test::awaitOutcome(counted.run.run()), u"ok"_s) << "the run never throws";

        EXPECT_TRUE(workspace.manager().sites().empty());
        EXPECT_EQ(counted.created, 0);
        EXPECT_EQ(counted.finished, 1);
        ASSERT_TRUE(counted.run.outcome());
        EXPECT_FALSE(counted.run.site());
        EXPECT_EQ(counted.run.outcome()->cancelled, c.cancelled);
        EXPECT_EQ(test::outcome([&] { counted.run.throwIfEndedEarly(); }), c.failure)
            << "the failure as it was thrown";
        EXPECT_EQ(QDir(workspace.project(u"blog"_s)).exists(), c.folderTaken);
        if (c.folderTaken) {
            EXPECT_EQ(test::readFile(workspace.project(u"blog"_s) + u"/index.html"_s), "kept");
        }
    }
}

} // namespace
} // namespace kiv
