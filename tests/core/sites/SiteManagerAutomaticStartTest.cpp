#include "core/sites/SiteManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "SiteTestSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// Records the sites it is asked to start and fails or drops those it is told to.
struct StartRecorder
{
    QStringList started;
    QStringList failing;
    QStringList dropped;

    SiteManager::StartFunction function()
    {
        return [this](Site site) { return start(std::move(site)); };
    }

    QCoro::Task<> start(Site site)
    {
        started.append(site.name);
        if (failing.contains(site.name)) {
            throw KIVError(site.name + QStringLiteral(" could not start."));
        }
        if (dropped.contains(site.name)) {
            throw CancellationError();
        }
        co_return;
    }
};

class SiteManagerAutomaticStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_parked = QDir(m_workspace.makeProject(QStringLiteral("parked"))).canonicalPath();
        for (const char *name : {"alpha", "beta", "gamma"}) {
            m_workspace.makeProject(QStringLiteral("parked/") + QLatin1String(name), {{"index.html", ""}});
        }
        manager().stopWatchingParkedFolders();
        syncWait(manager().park(m_parked));
    }

    SiteManager &manager() { return m_workspace.manager(); }
    const Site &site(const char *name)
    {
        return *std::find_if(manager().sites().begin(), manager().sites().end(),
                             [name](const Site &site) { return site.name == QLatin1String(name); });
    }
    std::map<QUuid, QString> run(StartRecorder &recorder)
    {
        return syncWait(manager().startAutomatically(recorder.function()));
    }

    test::SiteWorkspace m_workspace;
    QString m_parked;
};

TEST_F(SiteManagerAutomaticStartTest, StartsCandidatesOnceInRegistryOrder)
{
    StartRecorder recorder;
    recorder.failing = {QStringLiteral("beta")};
    recorder.dropped = {QStringLiteral("gamma")};
    const std::map<QUuid, QString> failures = run(recorder);
    EXPECT_EQ(recorder.started, (QStringList{"alpha", "beta", "gamma"}));
    EXPECT_EQ(failures,
              (std::map<QUuid, QString>{{site("beta").id, QStringLiteral("beta could not start.")}}));
    EXPECT_EQ(manager().state(site("beta")), SiteState::failed(QStringLiteral("beta could not start.")));
    EXPECT_EQ(manager().lastError(), QStringLiteral("beta could not start."));
    EXPECT_EQ(manager().state(site("gamma")), SiteState::stopped()) << "a dropped start records nothing";

    StartRecorder again;
    EXPECT_TRUE(run(again).empty());
    EXPECT_TRUE(again.started.isEmpty()) << "each site is tried once per launch";

    // Switching the folder on again clears the marks of its stopped sites, not of the failed one.
    syncWait(manager().setAutomaticallyStartsSitesInBackground(true, m_parked));
    run(again);
    EXPECT_EQ(again.started, (QStringList{"alpha", "gamma"}));
}

TEST_F(SiteManagerAutomaticStartTest, TheFolderSwitchDecidesAndIsSaved)
{
    EXPECT_TRUE(manager().automaticallyStartsSites(m_parked));
    EXPECT_TRUE(manager().automaticallyStartsSites(m_workspace.project(QStringLiteral("parked/"))));
    int requests = 0;
    QObject::connect(&manager(), &SiteManager::automaticStartupNeeded, [&requests] { ++requests; });

    syncWait(manager().setAutomaticallyStartsSitesInBackground(false, m_parked));
    EXPECT_FALSE(manager().automaticallyStartsSites(m_parked));
    EXPECT_TRUE(manager().automaticStartCandidates().empty());
    m_workspace.reload();
    EXPECT_EQ(manager().automaticStartupDisabledFolders(), std::set<QString>{m_parked});

    QObject::connect(&manager(), &SiteManager::automaticStartupNeeded, [&requests] { ++requests; });
    syncWait(manager().setAutomaticallyStartsSitesInBackground(true, m_parked));
    syncWait(manager().setAutomaticallyStartsSitesInBackground(true, m_parked));
    EXPECT_EQ(requests, 3) << "switching on a folder that is on still asks";

    const QString other = m_workspace.makeProject(QStringLiteral("other"));
    EXPECT_FALSE(manager().automaticallyStartsSites(other));
    try {
        syncWait(manager().setAutomaticallyStartsSitesInBackground(true, other));
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("This project folder is no longer parked."));
    }
}

TEST_F(SiteManagerAutomaticStartTest, ManualStopsAndRemovedFoldersAreLeftAlone)
{
    manager().stopProcesses(site("alpha"), true, true);
    manager().unlink(site("beta"));
    EXPECT_FALSE(manager().canStartAutomatically(site("alpha")));
    StartRecorder recorder;
    run(recorder);
    EXPECT_EQ(recorder.started, QStringList{QStringLiteral("gamma")});
}

QCoro::Task<> startedAtOnce()
{
    co_return;
}

TEST_F(SiteManagerAutomaticStartTest, ARunInProgressAndACancelledRunStartNothingMore)
{
    SiteManager *managerPointer = &manager();
    int attempts = 0;
    QStringList nestedStarts;
    std::size_t nestedFailures = 0;
    const SiteManager::StartFunction start = [&, managerPointer](Site) {
        ++attempts;
        // A second run asked for while this one is active returns at once.
        StartRecorder inner;
        nestedFailures += syncWait(managerPointer->startAutomatically(inner.function())).size();
        nestedStarts.append(inner.started);
        return startedAtOnce();
    };
    syncWait(manager().startAutomatically(start));
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(nestedStarts.isEmpty());
    EXPECT_EQ(nestedFailures, 0u);

    syncWait(manager().setAutomaticallyStartsSitesInBackground(true, m_parked));
    const CancellationToken cancel;
    cancel.cancel();
    StartRecorder cancelled;
    EXPECT_TRUE(syncWait(manager().startAutomatically(cancelled.function(), cancel)).empty());
    EXPECT_TRUE(cancelled.started.isEmpty());
    StartRecorder later;
    run(later);
    EXPECT_EQ(later.started.size(), 3) << "the cancelled run left no flag behind";
}

TEST(SiteManagerAutomaticStart, TheFirstRunFindsProjectsWithoutAPriorScan)
{
    test::SiteWorkspace workspace;
    const QString parked =
        QDir(workspace.makeProject(QStringLiteral("parked"), {{"app/index.html", ""}})).canonicalPath();
    {
        SiteManager &manager = workspace.manager();
        syncWait(manager.park(parked));
    }
    workspace.reload();
    SiteManager &manager = workspace.manager();
    manager.stopWatchingParkedFolders();
    EXPECT_FALSE(manager.projectPathsByFolder().has_value());
    EXPECT_TRUE(manager.automaticStartCandidates().empty()) << "nothing is scanned on the main thread";
    StartRecorder recorder;
    syncWait(manager.startAutomatically(recorder.function()));
    EXPECT_EQ(recorder.started, QStringList{QStringLiteral("app")});
}

} // namespace
} // namespace kiv
