#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "SiteTestSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QStringList namesOf(const std::vector<Site> &sites)
{
    QStringList names;
    for (const Site &site : sites) {
        names.append(site.name);
    }
    return names;
}

TEST(SiteManagerParking, LinksTheProjectsOfAParkedFolderInFileNameOrder)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    for (const char *name : {"b", "A", "a10", "a9", ".hidden"}) {
        workspace.makeProject(QStringLiteral("parked/") + QLatin1String(name), {{"index.html", ""}});
    }
    workspace.makeProject(QStringLiteral("parked/empty"));
    test::writeFile(workspace.project(QStringLiteral("parked/notes.txt")), "");
    const QString elsewhere = workspace.makeProject(QStringLiteral("elsewhere"), {{"index.html", ""}});
    ASSERT_EQ(symlink(QFile::encodeName(elsewhere).constData(),
                      QFile::encodeName(workspace.project(QStringLiteral("parked/linked"))).constData()),
              0);
    const QString parked = QDir(workspace.project(QStringLiteral("parked"))).canonicalPath();

    syncWait(manager.park(workspace.project(QStringLiteral("parked"))));
    EXPECT_EQ(namesOf(manager.sites()), (QStringList{"A", "a9", "a10", "b"}));
    EXPECT_EQ(manager.parkedDirectories(), QStringList{parked});
    EXPECT_EQ(manager.projectPathsByFolder()->at(parked).size(), 4u);
    EXPECT_EQ(manager.lastError(), std::nullopt);
    EXPECT_TRUE(manager.watchedFolders().contains(parked));
    EXPECT_TRUE(manager.watchedFolders().contains(QFileInfo(parked).path()));

    const QString link = workspace.project(QStringLiteral("parked-link"));
    ASSERT_EQ(symlink(QFile::encodeName(parked).constData(), QFile::encodeName(link).constData()), 0);
    syncWait(manager.park(link));
    syncWait(manager.park(parked + QLatin1Char('/')));
    EXPECT_EQ(manager.parkedDirectories(), QStringList{parked});
    EXPECT_EQ(manager.sites().size(), 4u);
}

TEST(SiteManagerParking, ASiteReachedThroughALinkIsDetectedWhereTheLinkLeadsUntilItIsAFolderAgain)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    manager.stopWatchingParkedFolders();
    const QString folder = workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
    const Site site = manager.link(folder);
    ASSERT_EQ(site.path, QDir(folder).canonicalPath());

    // The folder moved and a link left in its place: the site's path now names it through the link.
    const QString moved =
        workspace.makeProject(QStringLiteral("blog-moved"), {{"artisan", ""}, {"public/index.php", ""}});
    ASSERT_TRUE(QDir(site.path).removeRecursively());
    ASSERT_EQ(symlink(QFile::encodeName(moved).constData(), QFile::encodeName(site.path).constData()), 0);
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(manager.resolvedPath(site), QDir(moved).canonicalPath());
    ASSERT_TRUE(manager.driver(site));
    EXPECT_EQ(manager.driver(site)->framework, SiteFramework::laravel);

    // A real folder again: the site is its own path once more, and the link's target is no longer its.
    ASSERT_EQ(::unlink(QFile::encodeName(site.path).constData()), 0);
    workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(manager.resolvedPath(site), site.path);
    EXPECT_EQ(manager.driver(site), std::nullopt);
}

TEST(SiteManagerParking, DiscoveryKeepsAwayFromRemovedAndBrokenProjects)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    // Rescans are asked for here; a watcher's own rescan would only race with them.
    manager.stopWatchingParkedFolders();
    workspace.makeProject(QStringLiteral("parked/keep"), {{"index.html", ""}});
    const QString removed = workspace.makeProject(QStringLiteral("parked/removed"), {{"index.html", ""}});
    syncWait(manager.park(workspace.project(QStringLiteral("parked"))));
    manager.unlink(*std::find_if(manager.sites().begin(), manager.sites().end(),
                                 [](const Site &site) { return site.name == QLatin1String("removed"); }));

    const QString broken =
        workspace.makeProject(QStringLiteral("parked/broken"), {{"kiv-driver.json", "[]"}});
    for (int scan = 0; scan < 2; ++scan) {
        syncWait(manager.rescanParkedInBackground());
        EXPECT_EQ(namesOf(manager.sites()), QStringList{QStringLiteral("keep")});
        EXPECT_EQ(manager.lastError(),
                  QStringLiteral("broken: kiv-driver.json must contain a JSON object smaller than 64 KB."));
    }
    QFile::remove(broken + QStringLiteral("/kiv-driver.json"));
    test::writeFile(broken + QStringLiteral("/index.html"), "");
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(namesOf(manager.sites()), (QStringList{"keep", "broken"}));
    EXPECT_EQ(manager.lastError(), std::nullopt);
    EXPECT_TRUE(manager.excludedPaths().contains(QDir(removed).canonicalPath()));
}

TEST(SiteManagerParking, AnUnavailableFolderIsReportedUntilItReturns)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    manager.stopWatchingParkedFolders();
    const QString drive =
        QDir(workspace.makeProject(QStringLiteral("drive"), {{"site/index.html", ""}})).canonicalPath();
    syncWait(manager.park(drive));
    ASSERT_EQ(manager.sites().size(), 1u);

    ASSERT_TRUE(QDir(drive).removeRecursively());
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(manager.lastError(),
              QStringLiteral(
                  "\u2018drive\u2019 is unavailable. Reconnect its drive or remove it from Parked Folders."));
    EXPECT_EQ(manager.projectPathsByFolder()->at(drive), std::set<QString>{});
    EXPECT_EQ(manager.sites().size(), 1u) << "its sites stay";

    QDir().mkpath(drive);
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(manager.lastError(), std::nullopt);
}

TEST(SiteManagerParking, ProjectsAreLinkedInBatchesAndAStaleScanStops)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString parked = workspace.makeProject(QStringLiteral("parked"));
    syncWait(manager.park(parked));
    for (int index = 0; index < 40; ++index) {
        workspace.makeProject(QStringLiteral("parked/p%1").arg(index, 2, 10, QLatin1Char('0')),
                              {{"index.html", ""}});
    }
    manager.stopWatchingParkedFolders();

    QList<std::size_t> batches;
    int automaticStartRequests = 0;
    std::optional<QCoro::Task<>> unparking;
    QObject::connect(&manager, &SiteManager::automaticStartupNeeded,
                     [&automaticStartRequests] { ++automaticStartRequests; });
    QObject::connect(&manager, &SiteManager::runningSitesChanged, [&] {
        batches.append(manager.sites().size());
        if (batches.size() == 1) {
            unparking.emplace(manager.unparkInBackground(parked));
        }
    });
    syncWait(manager.rescanParkedInBackground());
    ASSERT_TRUE(unparking.has_value());
    syncWait(std::move(*unparking));
    EXPECT_EQ(batches, QList<std::size_t>{16});
    EXPECT_EQ(manager.sites().size(), 16u);
    EXPECT_EQ(automaticStartRequests, 1) << "the unpark asks; the dropped scan does not finish";

    syncWait(manager.park(parked));
    EXPECT_EQ(batches, (QList<std::size_t>{16, 32, 40}));
}

TEST(SiteManagerParking, UnparkingKeepsSitesAndDropsTheWatcher)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString parked =
        QDir(workspace.makeProject(QStringLiteral("parked"), {{"a/index.html", ""}})).canonicalPath();
    syncWait(manager.park(parked));
    syncWait(manager.setAutomaticallyStartsSitesInBackground(false, parked));
    syncWait(manager.unparkInBackground(parked));
    EXPECT_TRUE(manager.parkedDirectories().isEmpty());
    EXPECT_EQ(manager.sites().size(), 1u);
    EXPECT_FALSE(manager.watchedFolders().contains(parked));
    EXPECT_EQ(manager.automaticStartupDisabledFolders(), std::set<QString>{parked});
}

TEST(SiteManagerParking, TheDefaultProjectsFolderIsParkedOnce)
{
    test::SiteWorkspace damaged;
    test::writeFile(damaged.root().sitesRegistry(), "{");
    const QString never = damaged.project(QStringLiteral("KIV"));
    try {
        syncWait(damaged.manager().configureDefaultProjectFolderIfNeeded(never, false));
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral(
                      "Restore the preserved sites.json before configuring the default project folder."));
    }
    EXPECT_FALSE(QFileInfo::exists(never));

    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString folder = workspace.project(QStringLiteral("KIV"));
    test::writeFile(folder + QStringLiteral("/demo/index.html"), "");
    syncWait(manager.configureDefaultProjectFolderIfNeeded(folder, true));
    EXPECT_EQ(manager.parkedDirectories(), QStringList{QDir(folder).canonicalPath()});
    EXPECT_EQ(namesOf(manager.sites()), QStringList{QStringLiteral("demo")});

    syncWait(manager.unparkInBackground(folder));
    syncWait(manager.configureDefaultProjectFolderIfNeeded(folder, true));
    EXPECT_TRUE(manager.parkedDirectories().isEmpty()) << "never parked again once configured";
}

TEST(SiteManagerParking, ABurstOfNewFoldersGivesOneRescan)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString parked = workspace.makeProject(QStringLiteral("parked"));
    syncWait(manager.park(parked));
    int rescans = 0;
    QObject::connect(&manager, &SiteManager::automaticStartupNeeded, [&rescans] { ++rescans; });

    for (int index = 0; index < 10; ++index) {
        workspace.makeProject(QStringLiteral("parked/new%1").arg(index), {{"index.html", ""}});
    }
    ASSERT_TRUE(test::waitUntil([&] { return manager.sites().size() == 10 && rescans > 0; }));
    EXPECT_EQ(rescans, 1);
    ASSERT_TRUE(
        test::waitUntil([&] { return manager.watchedFolders().contains(QDir(parked).canonicalPath()); }));

    manager.stopWatchingParkedFolders();
    EXPECT_TRUE(manager.watchedFolders().isEmpty());
    workspace.makeProject(QStringLiteral("parked/after-stop"), {{"index.html", ""}});
    EXPECT_FALSE(
        test::waitUntil([&] { return manager.sites().size() == 11; }, std::chrono::milliseconds(1500)));
}

TEST(SiteManagerParking, AFailedRescanLeavesTheFolderWatched)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString parked = QDir(workspace.makeProject(QStringLiteral("parked"))).canonicalPath();
    syncWait(manager.park(parked));

    // A folder in place of the registry file makes every save of the rescan fail.
    const QString registry = workspace.root().sitesRegistry();
    QFile::remove(registry);
    QDir().mkpath(registry + QStringLiteral("/blocker"));
    workspace.makeProject(QStringLiteral("parked/first"), {{"index.html", ""}});
    ASSERT_TRUE(test::waitUntil([&] { return !manager.watchedFolders().contains(parked); }));
    ASSERT_TRUE(test::waitUntil([&] { return manager.watchedFolders().contains(parked); }))
        << "the failed rescan re-armed the watcher";
    EXPECT_TRUE(manager.sites().empty());

    QDir(registry).removeRecursively();
    workspace.makeProject(QStringLiteral("parked/second"), {{"index.html", ""}});
    ASSERT_TRUE(test::waitUntil([&] { return manager.sites().size() == 2; }));
}

TEST(SiteManagerParking, ARescanTakesOverWhatItFoundAndKeepsWhatChangedMeanwhile)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    manager.stopWatchingParkedFolders();
    syncWait(manager.park(workspace.makeProject(QStringLiteral("parked"))));
    const QString blog = workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
    Site site = manager.link(blog);
    int changes = 0;
    QObject::connect(&manager, &SiteManager::changed, [&changes] { ++changes; });

    // Nothing changed while these scans ran: what they found replaces what was known.
    test::writeFile(blog + QStringLiteral("/artisan"), "");
    test::writeFile(blog + QStringLiteral("/public/index.php"), "");
    syncWait(manager.rescanParkedInBackground());
    ASSERT_TRUE(manager.driver(site));
    EXPECT_EQ(manager.driver(site)->framework, SiteFramework::laravel);
    EXPECT_EQ(changes, 1);
    syncWait(manager.rescanParkedInBackground());
    EXPECT_EQ(changes, 1) << "a rescan that found nothing new announces nothing";

    // A site linked, or moved, while the scan runs keeps what linking or moving recorded.
    QCoro::Task<> linking = manager.rescanParkedInBackground();
    const Site shop = manager.link(
        workspace.makeProject(QStringLiteral("shop"), {{"artisan", ""}, {"public/index.php", ""}}));
    syncWait(std::move(linking));
    ASSERT_TRUE(manager.driver(shop));
    EXPECT_EQ(manager.driver(shop)->framework, SiteFramework::laravel);
    EXPECT_EQ(manager.resolvedPath(shop), shop.path);

    QCoro::Task<> moving = manager.rescanParkedInBackground();
    site.path = QDir(workspace.makeProject(QStringLiteral("blog2"), {{"index.html", ""}})).canonicalPath();
    syncWait(manager.updateInBackground(site));
    syncWait(std::move(moving));
    EXPECT_EQ(manager.resolvedPath(site), site.path);
    EXPECT_EQ(manager.driver(site), std::nullopt) << "the driver of the folder it left is not its own";
}

TEST(SiteManagerParking, ARescanCanBeCancelled)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    syncWait(manager.park(workspace.makeProject(QStringLiteral("parked"), {{"a/index.html", ""}})));
    const CancellationToken cancel;
    cancel.cancel();
    EXPECT_THROW(syncWait(manager.rescanParkedInBackground(cancel)), CancellationError);
}

} // namespace
} // namespace kiv
