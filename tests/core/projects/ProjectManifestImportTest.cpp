#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectManifestImport.h"
#include "core/serving/SitePort.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteTestSupport.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QString messageOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const KIVError &error) {
        return error.message();
    }
    return u"no error"_s;
}

ProjectManifest named(const QString &name, std::int64_t schemaVersion = 1)
{
    ProjectManifest manifest;
    manifest.schemaVersion = schemaVersion;
    manifest.name = name;
    return manifest;
}

/// A manifest of schema 3 asking only for the given network preferences.
ProjectManifest networkManifest(const QString &name, ProjectNetworkConfiguration network)
{
    ProjectManifest manifest = named(name, 3);
    manifest.network = std::move(network);
    return manifest;
}

class ProjectManifestImportTest : public testing::Test
{
protected:
    /// A static site linked from a new project folder.
    Site link(const QString &name)
    {
        return manager().link(m_workspace.makeProject(name, {{"index.html", "<p>hi</p>"}}));
    }
    SiteManager &manager() { return m_workspace.manager(); }
    const Site &stored(const Site &site)
    {
        for (const Site &candidate : manager().sites()) {
            if (candidate.id == site.id) {
                return candidate;
            }
        }
        throw std::logic_error("not registered");
    }
    QString reviewMessage(const ProjectManifest &manifest, const Site &site)
    {
        return messageOf([&] { ProjectManifestImport::reviewedSite(manager(), manifest, site); });
    }

    // Ports of the test's own: a site linked on the standard ranges takes the first free port
    // from 8100 on, which a parallel test may be listening on by the time this test asks for it.
    test::SiteWorkspace m_workspace{test::sitePortsOfItsOwn()};
};

TEST_F(ProjectManifestImportTest, ManifestsMadeFromSitesCarryTheLowestSchemaVersion)
{
    Site site = link(u"blog"_s);
    EXPECT_EQ(ProjectManifest::fromSite(site, {}, {}, false).schemaVersion, 1);
    EXPECT_EQ(ProjectManifest::fromSite(site, {}, {}, true).schemaVersion, 3);
    EXPECT_EQ(ProjectManifest::fromSite(site, {}, {{u"APP_ENV"_s, u"local"_s}}, false).schemaVersion, 2);
    Site listing = site;
    listing.directoryListing = true;
    EXPECT_EQ(ProjectManifest::fromSite(listing, {}, {}, false).schemaVersion, 2);
    Site headers = site;
    headers.responseHeaders = {{u"X-Frame-Options"_s, u"DENY"_s}};
    const ProjectManifest version2 = ProjectManifest::fromSite(headers, {}, {}, false);
    EXPECT_EQ(version2.schemaVersion, 2);

    // A refresh recomputes the version, down as well as up, and keeps the declarations.
    EXPECT_EQ(version2.updatingSite(site, std::nullopt).schemaVersion, 1);
    ProjectManifest declared = named(u"Old"_s, 2);
    declared.services = {{u"db"_s, ServiceKind::mysql, u"Default"_s, std::nullopt, false}};
    const ProjectManifest refreshed = declared.updatingSite(site, std::nullopt);
    EXPECT_EQ(refreshed.name, site.name);
    EXPECT_EQ(refreshed.services, declared.services);
    EXPECT_FALSE(refreshed.network);

    // Without a choice the network block stays only when it was there, rebuilt from the site.
    ProjectManifest withNetwork = networkManifest(u"Old"_s, {.httpPort = 9999});
    const ProjectManifest networkRefreshed = withNetwork.updatingSite(site, std::nullopt);
    ASSERT_TRUE(networkRefreshed.network);
    EXPECT_EQ(networkRefreshed.network->httpPort, site.port);
    EXPECT_EQ(networkRefreshed.schemaVersion, 3);
    EXPECT_FALSE(withNetwork.updatingSite(site, false).network);
}

TEST_F(ProjectManifestImportTest, AppliesTheDocumentRootOnlyInsideTheProject)
{
    const QString outside = m_workspace.makeProject(u"outside"_s, {{"index.html", "x"}});
    const QString folder = m_workspace.makeProject(
        u"app"_s, {{"index.html", "x"}, {"public/index.html", "x"}, {"notes.txt", "x"}});
    ASSERT_EQ(
        symlink(QFile::encodeName(outside).constData(), QFile::encodeName(folder + u"/escape"_s).constData()),
        0);
    const Site site = manager().link(folder);
    const QString refusal = u"The manifest's document root must be an existing folder inside this project. "
                            "Absolute paths and escaping symlinks are not allowed."_s;
    const struct
    {
        std::optional<QString> root;
        QString expected;
    } cases[] = {
        {u"public"_s, u"no error"_s}, {std::nullopt, u"no error"_s}, {u"escape"_s, refusal},
        {u"notes.txt"_s, refusal},    {u"missing"_s, refusal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root.value_or(u"none"_s).toStdString());
        ProjectManifest manifest = named(u"App"_s);
        manifest.customDocumentRoot = c.root;
        EXPECT_EQ(messageOf([&] { manifest.applying(site, false); }), c.expected);
    }

    // Without a custom root a Laravel site serves public/, which must be there.
    Site laravel = site;
    laravel.kind = SiteKind::laravel;
    laravel.path = outside;
    EXPECT_EQ(messageOf([&] { named(u"App"_s).applying(laravel, false); }), refusal);

    // Absent pins and group clear the site's; the network block is left out unless asked for.
    Site pinned = site;
    pinned.phpVersion = u"8.3"_s;
    pinned.group = u"Clients"_s;
    ProjectManifest manifest = networkManifest(u"App"_s, {.hostname = u"shop.test"_s});
    const Site applied = manifest.applying(pinned, false);
    EXPECT_FALSE(applied.phpVersion);
    EXPECT_FALSE(applied.group);
    EXPECT_EQ(applied.localHost, site.localHost);
    EXPECT_EQ(manifest.applying(pinned, true).localHost, u"shop.test"_s);
}

TEST_F(ProjectManifestImportTest, ListsTheDifferencesInOrder)
{
    Site site = link(u"blog"_s);
    site.responseHeaders = {{u"X-B"_s, u"2"_s}, {u"X-A"_s, u"1"_s}};
    const ProjectManifest same = ProjectManifest::fromSite(site, {}, {}, true);
    EXPECT_TRUE(same.changes(site).empty());

    ProjectManifest changed = same;
    changed.frontController = u"app.php"_s;
    changed.responseHeaders.clear();
    changed.phpVersion = u"8.4"_s;
    const std::vector<ProjectManifestChange> expected{
        {u"PHP"_s, u"Default"_s, u"8.4"_s},
        {u"Front controller"_s, u"index.php"_s, u"app.php"_s},
        {u"Response headers"_s, u"X-A: 1\nX-B: 2"_s, u"None"_s},
    };
    EXPECT_EQ(changed.changes(site), expected);
}

TEST_F(ProjectManifestImportTest, TheReviewRefusesNamesAndPortsOfOtherSites)
{
    // On ports of this test's own: a linked site's first free port from 8100 on is what every
    // parallel test's site takes too, and this test listens on one.
    const auto onOwnPort = [&](Site site) {
        site.port = test::freeLoopbackPort();
        syncWait(manager().updateInBackground(site));
        return stored(site);
    };
    const Site blog = onOwnPort(link(u"blog"_s));
    const Site shop = onOwnPort(link(u"shop"_s));
    ProjectManifest takeName = networkManifest(u"blog"_s, {.hostname = shop.preferredHostname()});
    EXPECT_EQ(reviewMessage(takeName, blog),
              u"A KIV site already uses a hostname or alias requested by this project."_s);
    ProjectManifest takeAlias =
        networkManifest(u"blog"_s, {.aliases = QStringList{shop.preferredHostname()}});
    EXPECT_EQ(reviewMessage(takeAlias, blog),
              u"A KIV site already uses a hostname or alias requested by this project."_s);

    ProjectManifest takePort = networkManifest(u"blog"_s, {.httpPort = shop.port});
    EXPECT_EQ(
        reviewMessage(takePort, blog),
        u"Another KIV site uses requested port %1. Review the project network settings."_s.arg(shop.port));
    ProjectManifest takeHTTPSPort =
        networkManifest(u"blog"_s, {.httpsEnabled = true, .httpsPort = shop.port});
    EXPECT_EQ(
        reviewMessage(takeHTTPSPort, blog),
        u"Another KIV site uses requested port %1. Review the project network settings."_s.arg(shop.port));

    // A port another program listens on is refused; the site's own port is not probed.
    QTcpServer stranger;
    ASSERT_TRUE(stranger.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    ProjectManifest busy = networkManifest(u"blog"_s, {.httpPort = stranger.serverPort()});
    EXPECT_EQ(reviewMessage(busy, blog),
              u"Requested port %1 is in use by another application."_s.arg(stranger.serverPort()));
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, quint16(blog.port)));
    EXPECT_EQ(reviewMessage(networkManifest(u"blog"_s, {.httpPort = blog.port}), blog), u"no error"_s);

    // Nothing was saved by any review.
    EXPECT_EQ(stored(blog), blog);
}

TEST_F(ProjectManifestImportTest, TheReviewChoosesAFreeHTTPSPort)
{
    // Five sites hold the first five HTTPS ports of the range.
    const std::int64_t first = m_workspace.context().ports.firstHTTPS;
    for (int index = 0; index < 5; ++index) {
        Site site = link(u"site%1"_s.arg(index));
        site.httpsPort = first + index;
        syncWait(manager().updateInBackground(site));
    }
    const Site blog = link(u"blog"_s);
    std::int64_t expected = first + 5;
    while (!SitePort::isAvailable(expected)) {
        ++expected;
    }
    const Site reviewed = ProjectManifestImport::reviewedSite(
        manager(), networkManifest(u"blog"_s, {.httpsEnabled = true}), blog);
    EXPECT_TRUE(reviewed.httpsEnabled);
    EXPECT_EQ(reviewed.httpsPort, expected);
}

TEST_F(ProjectManifestImportTest, TheImportSavesOnlyWhatWasReviewed)
{
    const Site blog = link(u"blog"_s);
    ProjectManifest manifest = named(u"Blog"_s, 2);
    manifest.group = u"Clients"_s;
    manifest.responseHeaders = {{u"x-frame-options"_s, u"DENY"_s}};

    // A site value older than the registry's is refused at either step, and nothing is saved.
    Site stale = blog;
    stale.spaFallback = true;
    EXPECT_EQ(reviewMessage(manifest, stale),
              u"This site's settings changed while importing. Review the current settings again."_s);
    EXPECT_EQ(messageOf([&] { syncWait(ProjectManifestImport::apply(manager(), manifest, stale)); }),
              u"This site's settings changed while the import was open. Import again to review the current "
              "differences."_s);
    EXPECT_EQ(stored(blog), blog);

    syncWait(ProjectManifestImport::apply(manager(), manifest, blog));
    const Site imported = stored(blog);
    EXPECT_EQ(imported.name, u"Blog"_s);
    EXPECT_EQ(imported.group, u"Clients"_s);
    EXPECT_EQ(imported.responseHeaders, (std::map<QString, QString>{{u"X-Frame-Options"_s, u"DENY"_s}}));
    m_workspace.reload();
    EXPECT_EQ(stored(blog), imported) << "the import is in the file once it has finished";

    // HTTPS is never turned on this way; turning it off is.
    const QString reviewWindow =
        u"Import these HTTPS changes through KIV's review window so its certificate can "
        "be prepared before activation."_s;
    EXPECT_EQ(messageOf([&] {
                  syncWait(ProjectManifestImport::apply(
                      manager(), networkManifest(u"Blog"_s, {.httpsEnabled = true}), imported));
              }),
              reviewWindow);
    Site secured = imported;
    secured.httpsEnabled = true;
    secured.httpsPort = test::freeLoopbackPort();
    syncWait(manager().updateInBackground(secured));
    const Site current = stored(blog);
    EXPECT_EQ(messageOf([&] {
                  syncWait(ProjectManifestImport::apply(
                      manager(), networkManifest(u"Blog"_s, {.aliases = QStringList{u"www.blog.test"_s}}),
                      current));
              }),
              reviewWindow);
    syncWait(ProjectManifestImport::apply(manager(), networkManifest(u"Blog"_s, {.httpsEnabled = false}),
                                          current));
    EXPECT_FALSE(stored(blog).httpsEnabled);
}

TEST_F(ProjectManifestImportTest, AnExportedSiteImportsAsTheSameSiteIntoAFreshRegistry)
{
    const QString folder = m_workspace.makeProject(u"blog"_s, {{"web/dist/index.html", "x"}});
    Site site = manager().link(folder);
    site.name = u"Blog"_s;
    site.group = u"Clients"_s;
    site.customDocumentRoot = u"web/dist"_s;
    site.spaFallback = true;
    site.nodeScript = u"dev:ssr"_s;
    site.localHost = u"blog.test"_s;
    site.aliases = {u"www.blog.test"_s};
    site.responseHeaders = {{u"Cache-Control"_s, u"no-store"_s}};
    syncWait(manager().updateInBackground(site));
    site = stored(site);

    const QString file = ProjectManifest::file(folder);
    ProjectManifest::fromSite(site, {}, {}, true).write(file);

    // Another data root links the same folder: linking takes everything but the network block,
    // the import brings that too.
    test::SiteWorkspace other(m_workspace.context().ports);
    SiteManager::Context context = other.context();
    context.projectManifest = ProjectManifestImport::linked;
    SiteManager fresh(context);
    const Site linked = fresh.link(folder);
    EXPECT_EQ(linked.name, u"Blog"_s);
    EXPECT_EQ(linked.group, u"Clients"_s);
    EXPECT_EQ(linked.customDocumentRoot, u"web/dist"_s);
    EXPECT_EQ(linked.localHost, u"localhost"_s);

    const ProjectManifest read = ProjectManifest::read(file);
    syncWait(ProjectManifestImport::apply(fresh, read, linked));
    const Site imported = fresh.sites().front();
    EXPECT_TRUE(read.changes(imported).empty());
    Site comparable = imported;
    comparable.id = site.id;
    comparable.createdAt = site.createdAt;
    EXPECT_EQ(comparable, site);
}

TEST_F(ProjectManifestImportTest, EveryRoadRefusesADocumentRootInAHiddenFolder)
{
    SiteManager::Context context = m_workspace.context();
    context.projectManifest = ProjectManifestImport::linked;
    SiteManager manager(context);
    manager.stopWatchingParkedFolders();
    // A clone keeps its credential URL in .git/config; `www` leads there under a plain name.
    const std::map<QString, QByteArray> files{{u"index.html"_s, "<p>app</p>"},
                                              {u".git/config"_s, "url = https://ada:token@example.invalid/x"},
                                              {u".ssh/config"_s, "Host *"},
                                              {u"node_modules/.bin/vite"_s, "#!/bin/sh"},
                                              {u"public/.well-known/index.html"_s, "x"}};
    const QString refusal = DocumentRootPolicy::refusal();
    const auto project = [&](const QString &name, const QString &manifest, const QString &driver) {
        std::map<QString, QByteArray> all = files;
        if (!manifest.isEmpty()) {
            all[u"kiv.json"_s] = R"({"schemaVersion": 1, "name": ")" + name.toUtf8() +
                                 R"(", "customDocumentRoot": ")" + manifest.toUtf8() + "\"}";
        }
        if (!driver.isEmpty()) {
            all[u"kiv-driver.json"_s] =
                R"({"schemaVersion": 1, "name": "d", "kind": "static", "documentRoot": ")" + driver.toUtf8() +
                "\"}";
        }
        const QString folder = m_workspace.makeProject(u"parked/"_s + name, all);
        EXPECT_EQ(symlink(".git", QFile::encodeName(folder + u"/www"_s).constData()), 0);
        return folder;
    };
    const Site plain = manager.link(m_workspace.makeProject(u"plain"_s, files));
    EXPECT_EQ(symlink(".git", QFile::encodeName(plain.path + u"/www"_s).constData()), 0);
    int serial = 0;
    for (const QString &root :
         {u".git"_s, u"www"_s, u".ssh"_s, u"node_modules/.bin"_s, u"public/.well-known"_s}) {
        SCOPED_TRACE(root.toStdString());
        const QString name = u"p"_s + QString::number(++serial);
        const QString byManifest = project(name, root, QString());
        EXPECT_EQ(test::outcome([&] { manager.link(byManifest); }), refusal) << "add";
        const QString byDriver = project(name + u"d"_s, QString(), root);
        EXPECT_EQ(test::outcome([&] { manager.link(byDriver); }), refusal) << "driver file";
        EXPECT_EQ(test::outcome([&] {
                      const ProjectManifest read = ProjectManifest::read(byManifest + u"/kiv.json"_s);
                      syncWait(ProjectManifestImport::apply(manager, read, manager.sites().front()));
                  }),
                  refusal)
            << "import";
        Site edited = manager.sites().front();
        edited.customDocumentRoot = root;
        EXPECT_EQ(test::outcome([&] { syncWait(manager.updateInBackground(edited)); }), refusal) << "edit";
        // A driver file that appears after the link is read at the start.
        test::writeFile(plain.path + u"/kiv-driver.json"_s,
                        R"({"schemaVersion": 1, "name": "d", "kind": "static", "documentRoot": ")" +
                            root.toUtf8() + "\"}");
        EXPECT_EQ(test::outcome([&] { syncWait(manager.start(manager.sites().front())); }), refusal)
            << "start";
    }
    // A parked folder holding every one of them links none, and none starts by itself.
    syncWait(manager.park(m_workspace.project(u"parked"_s)));
    ASSERT_EQ(manager.sites().size(), 1u);
    EXPECT_EQ(manager.sites().front().id, plain.id);
    EXPECT_EQ(manager.sites().front().customDocumentRoot, std::nullopt);
    EXPECT_EQ(manager.state(manager.sites().front()).phase(), SiteState::Phase::stopped);
    EXPECT_TRUE(manager.lastError().value_or(QString()).endsWith(refusal))
        << manager.lastError()->toStdString();
    // "." is the project itself, and a folder with a dot inside its name is no hidden one.
    const QString fine = m_workspace.makeProject(u"fine"_s, {{u"web.v2/index.html"_s, "x"}});
    test::writeFile(fine + u"/kiv.json"_s,
                    R"({"schemaVersion": 1, "name": "fine", "customDocumentRoot": "web.v2"})");
    EXPECT_EQ(manager.link(fine).customDocumentRoot, u"web.v2"_s);
}

TEST_F(ProjectManifestImportTest, LinkingRefusesABrokenManifest)
{
    SiteManager::Context context = m_workspace.context();
    context.projectManifest = ProjectManifestImport::linked;
    SiteManager manager(context);
    const QString broken =
        m_workspace.makeProject(u"broken"_s, {{"kiv.json", R"({"schemaVersion": 9, "name": "x"})"}});
    EXPECT_EQ(messageOf([&] { manager.link(broken); }),
              u"kiv.json schema version 9 is not supported. This KIV build supports versions 1, 2 and 3."_s);
    const QString legacy = m_workspace.makeProject(
        u"legacy"_s, {{"index.html", "x"}, {"marlo.json", R"({"schemaVersion": 1, "name": "Old"})"}});
    EXPECT_EQ(manager.link(legacy).name, u"Old"_s);
    EXPECT_EQ(manager.sites().size(), 1u);
}

} // namespace
} // namespace kiv
