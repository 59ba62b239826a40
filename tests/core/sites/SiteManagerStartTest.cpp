// The start pipeline, its readiness probe and the stop, with the built-in static server and a
// stand-in Node.js runtime (a shell script) whose behaviour each test chooses.
#include "core/sites/SiteManager.h"

#include <signal.h>

#include <memory>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "SiteTestSupport.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/LoopbackListener.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SitePort.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/SiteRegistryDocument.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// A "node" that runs what FAKE_MODE says: "serve" answers HTTP on $PORT (after recording its
/// arguments and a double-forked grandchild that ignores SIGTERM), "exit" prints and fails,
/// "hang" never listens.
const QByteArray fakeNode = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RECORD.arguments"
printf 'HOST=%s PORT=%s EXTRA=%s\n' "$HOST" "$PORT" "$EXTRA" > "$FAKE_RECORD.environment"
case "$FAKE_MODE" in
exit) echo "the server broke"; exit 3 ;;
hang) exec sleep 600 ;;
esac
sh -c 'trap "" TERM; sh -c "trap \"\" TERM; echo \$\$ > \"$FAKE_RECORD.grandchild\"; while :; do sleep 1; done" &' &
exec /usr/bin/python3 -m http.server "$PORT" --bind 127.0.0.1
)";

bool isGone(pid_t pid)
{
    if (::kill(pid, 0) != 0) {
        return true;
    }
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    return status.open(QIODevice::ReadOnly) && status.readAll().contains(") Z ");
}

class SiteManagerStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_runtime = m_workspace.makeProject(QStringLiteral("runtime"));
        test::writeFile(m_runtime + QStringLiteral("/node"), fakeNode, 0755);
        test::writeFile(m_runtime + QStringLiteral("/npm"), "", 0644);
        m_record = m_workspace.project(QStringLiteral("record"));
    }
    void TearDown() override
    {
        manager().stopAll();
        syncWait(SiteManager::waitForProcessCleanup());
    }

    SiteManager &manager() { return m_workspace.manager(); }

    Site linkStatic(const QString &name)
    {
        const QString folder = m_workspace.makeProject(
            name, {{"index.html", "<h1>" + name.toUtf8() + "</h1>"}, {".env", "SECRET=1"}});
        return withFreePort(manager().link(folder));
    }

    Site linkNode(const QString &name)
    {
        const QString folder =
            m_workspace.makeProject(name, {{"package.json", R"({"scripts": {"dev": "vite"}})"}});
        return withFreePort(manager().link(folder));
    }

    Site withFreePort(Site site)
    {
        site.port = test::freeLoopbackPort();
        syncWait(manager().updateInBackground(site));
        return site;
    }

    SiteStartOptions nodeOptions(const char *mode)
    {
        SiteStartOptions options;
        options.nodeExecutable = m_runtime + QStringLiteral("/node");
        options.environment = {{QStringLiteral("FAKE_MODE"), QString::fromUtf8(mode)},
                               {QStringLiteral("FAKE_RECORD"), m_record},
                               {QStringLiteral("EXTRA"), QStringLiteral("kept")},
                               {QStringLiteral("PORT"), QStringLiteral("1")}};
        return options;
    }

    /// Starts the site and sets `outcome` to "started", "cancelled" or the error's sentence.
    QCoro::Task<> recordOutcome(Site site, SiteStartOptions options, std::optional<QString> &outcome)
    {
        try {
            co_await manager().start(site, std::move(options));
            outcome = QStringLiteral("started");
        } catch (const CancellationError &) {
            outcome = QStringLiteral("cancelled");
        } catch (const std::exception &error) {
            outcome = describeError(error);
        }
    }

    QString startOutcome(const Site &site, SiteStartOptions options = {})
    {
        std::optional<QString> outcome;
        syncWait(recordOutcome(site, std::move(options), outcome));
        return *outcome;
    }

    QByteArray recorded(const char *what) const
    {
        QFile file(m_record + QLatin1Char('.') + QLatin1String(what));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::SiteWorkspace m_workspace;
    QString m_runtime;
    QString m_record;
};

TEST_F(SiteManagerStartTest, StaticSiteServesItsFolderUntilStopped)
{
    const Site site = linkStatic(QStringLiteral("blog"));
    int routingChanges = 0;
    const QObject listener;
    QObject::connect(&manager(), &SiteManager::runningSitesChanged, &listener,
                     [&routingChanges] { ++routingChanges; });

    ASSERT_EQ(startOutcome(site), QStringLiteral("started"));
    EXPECT_EQ(manager().state(site), SiteState::running());
    EXPECT_EQ(routingChanges, 1);
    const auto port = static_cast<quint16>(site.port);
    EXPECT_EQ(test::httpRequest(port, "/").body, QByteArray("<h1>blog</h1>"));
    EXPECT_EQ(test::httpRequest(port, "/.env").status, QByteArray("403 Forbidden"));
    EXPECT_EQ(startOutcome(site), QStringLiteral("started")) << "a second start returns at once";

    manager().stop(site, true);
    EXPECT_EQ(manager().state(site), SiteState::stopped());
    EXPECT_TRUE(test::waitUntil([&] { return LoopbackListener::listen(port, 1).socket.isOpen(); }))
        << "the port is free again";
}

TEST_F(SiteManagerStartTest, ASiteWhoseFolderGoesAwayFailsNamingIt)
{
    const Site deleted = linkStatic(QStringLiteral("deleted"));
    const Site moved = linkStatic(QStringLiteral("moved"));
    const Site edited = linkStatic(QStringLiteral("edited"));
    for (const Site &site : {deleted, moved, edited}) {
        ASSERT_EQ(startOutcome(site), QStringLiteral("started"));
    }
    const auto failure = [](const Site &site) {
        return SiteState::failed(
            QStringLiteral("The project folder %1 was moved or deleted. Put it back, then "
                           "start the site again.")
                .arg(site.path));
    };
    test::writeFile(edited.path + QStringLiteral("/new.html"), "<p>new</p>");
    ASSERT_TRUE(QDir(deleted.path).removeRecursively());
    EXPECT_TRUE(test::waitUntil([&] { return manager().state(deleted) == failure(deleted); }));
    ASSERT_TRUE(QDir().rename(moved.path, moved.path + QStringLiteral("-elsewhere")));
    EXPECT_TRUE(test::waitUntil([&] { return manager().state(moved) == failure(moved); }));
    EXPECT_EQ(manager().lastError(), failure(moved).error());
    EXPECT_EQ(manager().state(edited), SiteState::running()) << "a change inside the folder is no failure";
    EXPECT_TRUE(test::waitUntil([&] {
        return LoopbackListener::listen(static_cast<quint16>(deleted.port), 1).socket.isOpen();
    })) << "the failed site's server stopped";
}

TEST_F(SiteManagerStartTest, RefusalsBeforeTheStartChangeNothing)
{
    Site unknown;
    unknown.id = QUuid::createUuid();
    EXPECT_EQ(startOutcome(unknown), QStringLiteral("Link this site before starting it."));

    const Site site = linkStatic(QStringLiteral("docs"));
    const QUuid revision = manager().stopRevision(site);
    manager().stop(site, true);
    SiteStartOptions stale;
    stale.expectedStopRevision = revision;
    EXPECT_EQ(startOutcome(site, stale), QStringLiteral("cancelled"));
    SiteStartOptions automatic;
    automatic.automatically = true;
    EXPECT_EQ(startOutcome(site, automatic), QStringLiteral("cancelled")) << "stopped by hand";
    EXPECT_EQ(manager().state(site), SiteState::stopped());
    EXPECT_FALSE(manager().lastError().has_value());
}

TEST_F(SiteManagerStartTest, TakenPortFailsTheSiteWithItsMessage)
{
    const Site site = linkStatic(QStringLiteral("shop"));
    const LoopbackListener taken = LoopbackListener::listen(static_cast<quint16>(site.port), 1);
    ASSERT_TRUE(taken.socket.isOpen());
    const QString message =
        QStringLiteral("Port %1 is already in use. Choose another port in Site Settings.").arg(site.port);

    EXPECT_EQ(startOutcome(site), message);
    EXPECT_EQ(manager().state(site), SiteState::failed(message));
    EXPECT_EQ(manager().lastError(), message);
}

TEST_F(SiteManagerStartTest, ALeftoverOfAKilledKIVOnTheSitePortIsStoppedFirst)
{
    // What a KIV killed outright leaves behind: a server on the site's port, noted under the site
    // by an owner that is gone. Tests running beside this one may take a port of the sites' range
    // for a moment, so a server that could not bind is started again on another site's port.
    Site site;
    QProcess leftover;
    for (int attempt = 0; attempt < 5; ++attempt) {
        site = linkStatic(QStringLiteral("again") + QString::number(attempt));
        leftover.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(site.port),
                        QStringLiteral("--bind"), QStringLiteral("127.0.0.1")});
        ASSERT_TRUE(leftover.waitForStarted());
        const auto listening = [&] { return SitePort::acceptsConnections(site.port); };
        test::waitUntil([&] { return listening() || leftover.state() == QProcess::NotRunning; });
        if (leftover.state() == QProcess::Running && listening()) {
            break;
        }
        leftover.kill();
        leftover.waitForFinished();
    }
    const auto port = static_cast<quint16>(site.port);
    ASSERT_EQ(leftover.state(), QProcess::Running);
    QProcess owner;
    owner.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(owner.waitForStarted());
    ASSERT_TRUE(OwnedProcessRecord::write(manager().root().siteProcesses(site.id),
                                          static_cast<pid_t>(leftover.processId()),
                                          static_cast<pid_t>(owner.processId())));
    owner.kill();
    owner.waitForFinished();

    ASSERT_EQ(startOutcome(site), QStringLiteral("started"));
    EXPECT_EQ(test::httpRequest(port, "/").body, QByteArray("<h1>") + site.name.toUtf8() + "</h1>");
    EXPECT_TRUE(test::waitUntil([&leftover] { return leftover.state() == QProcess::NotRunning; }));
}

TEST_F(SiteManagerStartTest, AnAnswerFromAnotherProgramOnThePortFailsTheStart)
{
    const Site site = linkNode(QStringLiteral("moved"));
    // Once the site's program runs (and never listens), a program outside it takes the port, as
    // one may take the port a dev server gave up for the next free one.
    const QString strangerFolder =
        m_workspace.makeProject(QStringLiteral("stranger"), {{"index.html", "no"}});
    std::unique_ptr<SiteStaticServer> stranger;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!stranger && !recorded("arguments").isEmpty()) {
            stranger = std::make_unique<SiteStaticServer>(strangerFolder, static_cast<int>(site.port), false,
                                                          ResponseHeaders{}, false,
                                                          std::make_shared<SiteAcceptedHosts>(QStringList()));
            stranger->start();
        }
    });
    watch.start(5);
    const QString message =
        QStringLiteral("Port %1 is already in use. Choose another port in Site Settings.").arg(site.port);

    EXPECT_EQ(startOutcome(site, nodeOptions("hang")), message);
    EXPECT_TRUE(stranger != nullptr);
    EXPECT_EQ(manager().state(site), SiteState::failed(message));
}

TEST_F(SiteManagerStartTest, HTTPSProxyRefusalsFailTheSiteAfterItsServerAnswered)
{
    struct Case
    {
        const char *label;
        bool portTaken;
        QString expected; // %1: the HTTPS port
    };
    const Case cases[] = {
        {"taken port", true, QStringLiteral("HTTPS port %1 is already in use.")},
        {"no certificate", false,
         QStringLiteral("The local certificate is missing. Enable HTTPS again to recreate it.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Site site = linkStatic(QString::fromUtf8(c.label).replace(QLatin1Char(' '), QLatin1Char('-')));
        const quint16 httpsPort = test::freeLoopbackPort();
        site.httpsEnabled = true;
        site.httpsPort = httpsPort;
        syncWait(manager().updateInBackground(site));
        LoopbackListener taken;
        if (c.portTaken) {
            taken = LoopbackListener::listen(httpsPort, 1);
        }
        const QString message =
            c.expected.contains(QStringLiteral("%1")) ? c.expected.arg(httpsPort) : c.expected;

        EXPECT_EQ(startOutcome(site), message);
        EXPECT_EQ(manager().state(site), SiteState::failed(message));
        EXPECT_FALSE(QFileInfo::exists(manager().root().siteFolder(site.id) + QStringLiteral("/caddy.json")));
        EXPECT_TRUE(test::waitUntil([&] {
            return LoopbackListener::listen(static_cast<quint16>(site.port), 1).socket.isOpen();
        })) << "the site's own server is stopped again";
    }
}

TEST_F(SiteManagerStartTest, DriverFileDecidesTheKindAndIsSaved)
{
    const QString folder =
        m_workspace.makeProject(QStringLiteral("app"), {{"index.php", "<?php echo 1;"},
                                                        {"public/index.html", "from the driver's root"}});
    const Site site = withFreePort(manager().link(folder));
    ASSERT_EQ(site.kind, SiteKind::php);
    // Written after the link, so the start is what takes it.
    test::writeFile(folder + QStringLiteral("/kiv-driver.json"),
                    R"({"schemaVersion": 1, "name": "App", "kind": "static", "documentRoot": "public"})");
    // The site shows the driver's kind only once that is in the file.
    int early = 0;
    QObject::connect(&manager(), &SiteManager::changed, [&] {
        if (manager().sites().front().kind == SiteKind::staticSite) {
            QFile file(manager().root().sitesRegistry());
            const bool read = file.open(QIODevice::ReadOnly);
            early += read && SiteRegistryDocument::decode(file.readAll()).sites.front().kind ==
                                 SiteKind::staticSite
                         ? 0
                         : 1;
        }
    });

    ASSERT_EQ(startOutcome(site), QStringLiteral("started"));
    EXPECT_EQ(early, 0) << "reported before it was durable";
    const Site stored = manager().sites().front();
    EXPECT_EQ(stored.kind, SiteKind::staticSite);
    EXPECT_EQ(stored.customDocumentRoot, QStringLiteral("public"));
    EXPECT_EQ(test::httpRequest(static_cast<quint16>(site.port), "/").body,
              QByteArray("from the driver's root"));
}

TEST_F(SiteManagerStartTest, NodeSiteRunsItsScriptThroughNpmOnTheSitePort)
{
    const Site site = linkNode(QStringLiteral("front"));

    ASSERT_EQ(startOutcome(site, nodeOptions("serve")), QStringLiteral("started"));
    const QString npm = QFileInfo(m_runtime + QStringLiteral("/npm")).canonicalFilePath();
    EXPECT_EQ(recorded("arguments"),
              QStringLiteral("%1\nrun\ndev\n--\n--host\n127.0.0.1\n--port\n%2\n--strictPort\n")
                  .arg(npm)
                  .arg(site.port)
                  .toUtf8());
    EXPECT_EQ(recorded("environment"),
              QStringLiteral("HOST=127.0.0.1 PORT=%1 EXTRA=kept\n").arg(site.port).toUtf8());
}

TEST_F(SiteManagerStartTest, StopLeavesNoProcessOfTheSiteBehind)
{
    const Site site = linkNode(QStringLiteral("stubborn"));
    ASSERT_EQ(startOutcome(site, nodeOptions("serve")), QStringLiteral("started"));
    ASSERT_TRUE(test::waitUntil([&] { return !recorded("grandchild").isEmpty(); }));
    const pid_t grandchild = recorded("grandchild").trimmed().toInt();
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(isGone(grandchild));

    manager().stop(site, true);
    syncWait(SiteManager::waitForProcessCleanup());
    EXPECT_TRUE(test::waitUntil([&] { return isGone(grandchild); }, std::chrono::seconds(5)))
        << "the double-forked grandchild that ignores SIGTERM is killed with its site";
}

TEST_F(SiteManagerStartTest, ServerThatExitsFailsTheStartWithItsOutput)
{
    const Site site = linkNode(QStringLiteral("broken"));
    int stoppedReports = 0;
    const QObject listener;
    QObject::connect(&manager(), &SiteManager::siteStopped, &listener,
                     [&stoppedReports] { ++stoppedReports; });
    const QString message = QStringLiteral("The site server exited (3).\nthe server broke");

    EXPECT_EQ(startOutcome(site, nodeOptions("exit")), message);
    EXPECT_EQ(manager().state(site), SiteState::failed(message));
    EXPECT_EQ(manager().lastError(), message);
    EXPECT_EQ(stoppedReports, 1) << "dependents hear of the failure's stop";
}

TEST_F(SiteManagerStartTest, StopDuringTheProbeLeavesTheSiteStoppedNotFailed)
{
    const Site site = linkNode(QStringLiteral("slow"));
    std::optional<QString> outcome;
    QCoro::Task<> start = recordOutcome(site, nodeOptions("hang"), outcome);
    ASSERT_TRUE(test::waitUntil([&] { return !recorded("arguments").isEmpty(); }))
        << "the server was launched";
    manager().stop(site, true);

    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, QStringLiteral("cancelled"));
    EXPECT_EQ(manager().state(site), SiteState::stopped());
    EXPECT_FALSE(manager().lastError().has_value());
}

// A second start that finds one under way reports that start's outcome, when it has one, rather
// than a success at once.
TEST_F(SiteManagerStartTest, AStartUnderWayIsWaitedForAndItsOutcomeShared)
{
    struct Case
    {
        const char *mode;
        bool stopMidway;
        QString outcome;
    };
    const Case cases[] = {
        {"serve", false, QStringLiteral("started")},
        {"exit", false, QStringLiteral("The site server exited (3).\nthe server broke")},
        {"hang", true, QStringLiteral("cancelled")},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.mode);
        QFile::remove(m_record + QStringLiteral(".arguments"));
        const Site site = linkNode(QString::fromLatin1(item.mode));
        std::optional<QString> first;
        std::optional<QString> second;
        QCoro::Task<> firstStart = recordOutcome(site, nodeOptions(item.mode), first);
        ASSERT_EQ(manager().state(site), SiteState::starting());
        // What the second start would bring up itself: its outcome must be the first one's.
        QCoro::Task<> secondStart = recordOutcome(site, nodeOptions("serve"), second);
        if (item.stopMidway) {
            ASSERT_TRUE(test::waitUntil([&] { return !recorded("arguments").isEmpty(); }));
            manager().stop(site, true);
        }
        ASSERT_TRUE(test::waitUntil([&] { return second.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(*second, item.outcome);
        if (item.outcome == QLatin1String("started")) {
            EXPECT_EQ(manager().state(site), SiteState::running()) << "started before the site answered";
        }
        ASSERT_TRUE(test::waitUntil([&] { return first.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(*first, item.outcome);
    }
}

TEST_F(SiteManagerStartTest, StopAllStopsEverySiteByHandInRegistryOrder)
{
    const Site first = linkStatic(QStringLiteral("one"));
    const Site second = linkStatic(QStringLiteral("two"));
    ASSERT_EQ(startOutcome(first), QStringLiteral("started"));
    QStringList stopped;
    const QObject listener;
    QObject::connect(&manager(), &SiteManager::siteStopped, &listener,
                     [&stopped](const Site &site) { stopped.append(site.name); });
    // Every page redraws its whole list on each of these, so a quit with thousands of sites
    // must announce them once, not once per site.
    int changes = 0;
    int routingChanges = 0;
    QObject::connect(&manager(), &SiteManager::changed, &listener, [&changes] { ++changes; });
    QObject::connect(&manager(), &SiteManager::runningSitesChanged, &listener,
                     [&routingChanges] { ++routingChanges; });

    manager().stopAll();
    EXPECT_EQ(stopped, (QStringList{"one", "two"}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(routingChanges, 1);
    EXPECT_FALSE(manager().canStartAutomatically(first));
    EXPECT_EQ(manager().state(first), SiteState::stopped());
    EXPECT_EQ(manager().state(second), SiteState::stopped());
}

} // namespace
} // namespace kiv
