#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "SiteTestSupport.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class SiteManagerEditingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_blog = manager().link(m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}}),
                                QStringLiteral("Blog"));
        m_shop = manager().link(m_workspace.makeProject(QStringLiteral("shop"), {{"index.html", ""}}),
                                QStringLiteral("Shop"));
    }

    SiteManager &manager() { return m_workspace.manager(); }

    QString updateOutcome(const Site &site)
    {
        try {
            syncWait(manager().updateInBackground(site));
            return QStringLiteral("accepted");
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    test::SiteWorkspace m_workspace;
    Site m_blog;
    Site m_shop;
};

TEST_F(SiteManagerEditingTest, UpdatesAreValidatedRuleByRule)
{
    const QString outside = m_workspace.makeProject(QStringLiteral("outside"));
    ASSERT_EQ(symlink(QFile::encodeName(outside).constData(),
                      QFile::encodeName(m_blog.path + QStringLiteral("/escape")).constData()),
              0);
    struct Case
    {
        const char *label;
        std::function<void(Site &)> change;
        QString expected;
    };
    const Case cases[] = {
        {"an alias that is another site's name", [](Site &s) { s.aliases = {QStringLiteral("shop.test")}; },
         QStringLiteral("A site already uses one of these hostnames or aliases.")},
        {"an alias of its own", [](Site &s) { s.aliases = {QStringLiteral("Blog-Admin.test")}; },
         QStringLiteral("accepted")},
        {"the same name as another site", [](Site &s) { s.name = QStringLiteral("Shop"); },
         QStringLiteral("accepted")},
        {"the same name with a custom certificate",
         [](Site &s) {
             s.name = QStringLiteral("Shop");
             s.certificateSource = SiteCertificateSource::custom;
         },
         QStringLiteral(
             "Give this site a unique .test hostname before using a custom certificate. Automatic name "
             "suffixes may not match its certificate.")},
        {"a custom certificate for the name another site's name gives",
         [](Site &s) {
             s.localHost = QStringLiteral("shop.test");
             s.certificateSource = SiteCertificateSource::custom;
         },
         QStringLiteral(
             "Give this site a unique .test hostname before using a custom certificate. Automatic name "
             "suffixes may not match its certificate.")},
        {"a custom certificate for a name that only begins like another site's",
         [](Site &s) {
             s.localHost = QStringLiteral("shops.test");
             s.certificateSource = SiteCertificateSource::custom;
         },
         QStringLiteral("accepted")},
        {"a document root linked out of the project",
         [](Site &s) { s.customDocumentRoot = QStringLiteral("escape"); },
         QStringLiteral("The document root must be inside this project's folder.")},
        {"the project folder as document root", [](Site &s) { s.customDocumentRoot = QStringLiteral("."); },
         QStringLiteral("accepted")},
        {"a front controller ending in .php5",
         [](Site &s) { s.frontController = QStringLiteral("index.php5"); },
         QStringLiteral("Use a PHP front controller filename, such as index.php or app.php.")},
        {"a front controller with letters, digits and a hyphen",
         [](Site &s) { s.frontController = QStringLiteral("app-2.php"); }, QStringLiteral("accepted")},
        {"120 emoji", [](Site &s) { s.name = QString(120, QChar(0x263A)); }, QStringLiteral("accepted")},
        {"a family joined by zero-width joiners",
         [](Site &s) { s.name = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); },
         QStringLiteral("Give this site a name.")},
        {"HTTPS on the site's own port",
         [](Site &s) {
             s.httpsEnabled = true;
             s.httpsPort = s.port;
         },
         QStringLiteral("Choose an unused HTTPS port between 1024 and 65535.")},
        {"HTTPS off with any HTTPS port", [](Site &s) { s.httpsPort = s.port; }, QStringLiteral("accepted")},
        {"a privileged port", [](Site &s) { s.port = 80; },
         QStringLiteral("Use a port between 1024 and 65535.")},
        {"another site's port", [this](Site &s) { s.port = m_shop.port; },
         QStringLiteral("Another KIV site uses this port.")},
        {"SPX with Xdebug",
         [](Site &s) {
             s.spxEnabled = true;
             s.debugEnabled = true;
         },
         QStringLiteral("Turn off SPX and automatic request debugging before enabling manual debugging or "
                        "profiling.")},
        {"automatic with manual debugging",
         [](Site &s) {
             s.automaticDebugging = true;
             s.profileEnabled = true;
         },
         QStringLiteral(
             "Turn off manual debugging, profiling and SPX before enabling automatic request debugging.")},
        {"one PHP worker", [](Site &s) { s.phpWorkers = 1; },
         QStringLiteral("Choose between 2 and 32 PHP-FPM workers.")},
        {"a local host with a space", [](Site &s) { s.localHost = QStringLiteral("my app.localhost"); },
         QStringLiteral("Enter a valid hostname without spaces, URL syntax, or empty labels.")},
        {"51 aliases",
         [](Site &s) {
             for (int index = 0; index < 51; ++index) {
                 s.aliases.append(QStringLiteral("a%1.test").arg(index));
             }
         },
         QStringLiteral("A site may have no more than 50 aliases.")},
        {"a refused header",
         [](Site &s) {
             s.responseHeaders = {{QStringLiteral("X:Bad"), QStringLiteral("1")}};
         },
         QStringLiteral(
             "\u2018X:Bad\u2019 is not a supported custom response header. Use cache, security, CORS, "
             "or X- headers; routing, authentication, and transport headers are managed by the "
             "server.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Site before = manager().sites().front();
        Site changed = before;
        c.change(changed);
        EXPECT_EQ(updateOutcome(changed), c.expected);
        if (c.expected != QLatin1String("accepted")) {
            EXPECT_EQ(manager().sites().front(), before) << "a refused update changes nothing";
        } else {
            syncWait(manager().updateInBackground(before));
        }
    }
}

TEST_F(SiteManagerEditingTest, UpdatesStoreNormalizedHostnamesAndFollowAMovedFolder)
{
    Site changed = m_blog;
    changed.aliases = {QStringLiteral("BLOG-ADMIN.test"), QStringLiteral("blog.test")};
    syncWait(manager().updateInBackground(changed));
    EXPECT_EQ(manager().sites().front().aliases, QStringList{QStringLiteral("blog-admin.test")});

    Site moved = manager().sites().front();
    moved.path =
        m_workspace.makeProject(QStringLiteral("laravel"), {{"artisan", ""}, {"public/index.php", ""}});
    moved.kind = SiteKind::laravel;
    syncWait(manager().updateInBackground(moved));
    EXPECT_EQ(manager().driver(moved)->framework, SiteFramework::laravel);

    Site gone = m_blog;
    gone.id = QUuid::createUuid();
    EXPECT_EQ(updateOutcome(gone), QStringLiteral("This site is no longer linked."));
}

TEST_F(SiteManagerEditingTest, UnlinkingExcludesTheFolderAndTellsDependents)
{
    QStringList stopped;
    QObject::connect(&manager(), &SiteManager::siteStopped,
                     [&stopped](const Site &site) { stopped.append(site.name); });
    manager().unlink(m_blog);
    EXPECT_EQ(stopped, QStringList{QStringLiteral("Blog")});
    EXPECT_EQ(manager().sites(), std::vector<Site>{m_shop});
    EXPECT_TRUE(manager().excludedPaths().contains(m_blog.path));
    EXPECT_TRUE(QFileInfo(m_blog.path).isDir()) << "the project folder stays";

    manager().toggleFavorite(m_blog);
    EXPECT_EQ(manager().sites(), std::vector<Site>{m_shop}) << "a removed site's star is nothing to toggle";
    manager().toggleFavorite(m_shop);
    EXPECT_TRUE(manager().sites().front().isFavorite);
}

TEST_F(SiteManagerEditingTest, AFailedSiteMayBeChanged)
{
    const QString parked = QFileInfo(m_blog.path).path();
    syncWait(manager().park(parked));
    const auto failures = syncWait(manager().startAutomatically([](Site) -> QCoro::Task<> {
        throw KIVError(QStringLiteral("The site server exited (1)."));
        co_return;
    }));
    ASSERT_FALSE(failures.empty());
    ASSERT_EQ(manager().state(m_blog).phase(), SiteState::Phase::failed);
    Site changed = manager().sites().front();
    changed.group = QStringLiteral("Work");
    EXPECT_EQ(updateOutcome(changed), QStringLiteral("accepted"));
}

// The debugging pages ask the registry before changing a switch or an extension: the refusal
// is the same sentence validation gives, and an extension counts as in use only while a PHP site
// has its tool switched on with that file.
TEST_F(SiteManagerEditingTest, TellsWhichDebuggingSwitchesAndExtensionsItsSitesUse)
{
    const QString folder = m_workspace.project(QStringLiteral("modules"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString xdebug = folder + QStringLiteral("/xdebug.so");
    const QString spx = folder + QStringLiteral("/spx.so");
    test::writeFile(xdebug, "module");
    test::writeFile(spx, "module");
    ASSERT_TRUE(QFile::link(xdebug, folder + QStringLiteral("/linked.so")));

    Site debugging = m_blog;
    debugging.kind = SiteKind::php;
    debugging.debugEnabled = true;
    debugging.debugExtensionPath = xdebug;
    Site both = debugging;
    both.spxEnabled = true;
    EXPECT_EQ(manager().debuggingRefusal(both), updateOutcome(both)) << "one rule, one sentence";
    EXPECT_EQ(manager().debuggingRefusal(debugging), std::nullopt);
    syncWait(manager().updateInBackground(debugging));
    Site profiling = m_shop;
    profiling.kind = SiteKind::php;
    profiling.spxEnabled = true;
    profiling.spxExtensionPath = spx;
    syncWait(manager().updateInBackground(profiling));

    EXPECT_TRUE(manager().usesXdebugExtension(xdebug));
    EXPECT_TRUE(manager().usesXdebugExtension(folder + QStringLiteral("/linked.so"))) << "the same file";
    EXPECT_FALSE(manager().usesXdebugExtension(spx));
    EXPECT_TRUE(manager().usesSPXExtension(spx));
    EXPECT_FALSE(manager().usesSPXExtension(xdebug));

    debugging.debugEnabled = false;
    syncWait(manager().updateInBackground(debugging));
    EXPECT_FALSE(manager().usesXdebugExtension(xdebug)) << "a recorded path with the switch off is free";
}

} // namespace
} // namespace kiv
