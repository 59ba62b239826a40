#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>

#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/sites/Site.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString php = QStringLiteral("/usr/bin/php8.2");

/// A data root, a project folder and the manager over them; tasks run the real PHP.
class ProjectTaskManagerTest : public ::testing::Test
{
protected:
    ProjectTaskManagerTest()
        : m_manager(DataRoot(m_root.path()))
    {
        m_site.id = QUuid::createUuid();
        m_site.name = QStringLiteral("shop");
        m_site.path = m_projects.filePath(QStringLiteral("shop"));
        m_site.kind = SiteKind::laravel;
        // The project's own artisan: prints its arguments, then runs until stopped or told to fail.
        test::writeFile(m_site.path + QStringLiteral("/artisan"),
                        "<?php echo implode(' ', array_slice($argv, 1)), \"\\n\";\n"
                        "if (getenv('TASK_EXIT') !== false) exit((int) getenv('TASK_EXIT'));\n"
                        "if ($argv[1] === 'schedule:work') exit(1);\n"
                        "sleep(60);\n");
        // Composer stand-in: prints the search path it was given and ends at once.
        test::writeFile(m_composer, "<?php echo 'PATH=', getenv('PATH'), \"\\n\";\n");
    }

    QString log(const ProjectTask &task) const
    {
        QFile file(task.logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                              : QStringLiteral("<no log>");
    }

    QString startFailure(const Site &site, ProjectTaskKind kind, std::optional<QString> phpPath,
                         std::optional<QString> node, std::optional<QString> composer, int port)
    {
        return test::outcome([&] { m_manager.start(site, kind, phpPath, node, composer, port); });
    }

    test::TemporaryDataRoot m_root;
    QTemporaryDir m_projects;
    QString m_composer = m_projects.filePath(QStringLiteral("tools/composer.phar"));
    ProjectTaskManager m_manager;
    Site m_site;
};

TEST_F(ProjectTaskManagerTest, RunsTasksKeepsOneRecordEachAndAppendsToOneLog)
{
    m_manager.start(m_site, ProjectTaskKind::queue, php, std::nullopt, std::nullopt, 18080);
    std::optional<ProjectTask> queue = m_manager.task(m_site, ProjectTaskKind::queue);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->id, m_site.id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral("-queue"));
    EXPECT_TRUE(queue->isRunning);
    EXPECT_EQ(queue->logPath, m_root.path() + QStringLiteral("/tasks/") + queue->id + QStringLiteral(".log"));
    ASSERT_TRUE(test::waitUntil([&] {
        return log(*queue) == QStringLiteral("queue:work --tries=3 --timeout=90\n");
    })) << log(*queue).toStdString();

    // A second start of a running task changes nothing at all.
    m_manager.start(m_site, ProjectTaskKind::queue, php, std::nullopt, std::nullopt, 18080);
    EXPECT_EQ(m_manager.tasks().size(), 1u);
    EXPECT_EQ(log(*queue), QStringLiteral("queue:work --tries=3 --timeout=90\n"));

    // A run that fails by itself ends with its status; the next start moves the record last and
    // appends to the same log.
    m_manager.start(m_site, ProjectTaskKind::scheduler, php, std::nullopt, std::nullopt, 18080);
    ASSERT_TRUE(
        test::waitUntil([&] { return !m_manager.task(m_site, ProjectTaskKind::scheduler)->isRunning; }));
    EXPECT_EQ(m_manager.task(m_site, ProjectTaskKind::scheduler)->exitCode, 1);
    EXPECT_EQ(m_manager.runningCount(), 1);
    m_manager.start(m_site, ProjectTaskKind::scheduler, php, std::nullopt, std::nullopt, 18080);
    const ProjectTask scheduler = *m_manager.task(m_site, ProjectTaskKind::scheduler);
    EXPECT_TRUE(scheduler.isRunning);
    EXPECT_FALSE(scheduler.exitCode);
    ASSERT_TRUE(
        test::waitUntil([&] { return !m_manager.task(m_site, ProjectTaskKind::scheduler)->isRunning; }));
    EXPECT_EQ(log(scheduler), QStringLiteral("schedule:work\nschedule:work\n"));

    // Stopping ends the run without an exit status; other sites' tasks are left alone.
    Site other = m_site;
    other.id = QUuid::createUuid();
    m_manager.start(other, ProjectTaskKind::queue, php, std::nullopt, std::nullopt, 18080);
    m_manager.stop(m_site.id);
    queue = m_manager.task(m_site, ProjectTaskKind::queue);
    EXPECT_FALSE(queue->isRunning);
    EXPECT_FALSE(queue->exitCode);
    EXPECT_TRUE(m_manager.task(other, ProjectTaskKind::queue)->isRunning);
    ASSERT_EQ(m_manager.tasks().size(), 3u);
    EXPECT_EQ(m_manager.tasks().back().siteID, other.id);
    m_manager.stopAll();
    EXPECT_EQ(m_manager.runningCount(), 0);
    // A record without a process only loses its running flag.
    m_manager.stop(*queue);
    EXPECT_FALSE(m_manager.task(m_site, ProjectTaskKind::queue)->exitCode);
}

TEST_F(ProjectTaskManagerTest, SuggestsAPortNoRunningTaskHoldsAndNothingListensOn)
{
    // The artisan stand-in never listens, so only the record keeps its port from being suggested.
    const int first = m_manager.suggestedPort();
    m_manager.start(m_site, ProjectTaskKind::reverb, php, std::nullopt, std::nullopt, first);
    EXPECT_EQ(m_manager.task(m_site, ProjectTaskKind::reverb)->port, first);
    const int second = m_manager.suggestedPort();
    EXPECT_GT(second, first);

    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(second)));
    EXPECT_GT(m_manager.suggestedPort(), second) << "a port another program listens on is skipped";

    m_manager.stop(m_site.id);
    EXPECT_EQ(m_manager.suggestedPort(), first) << "a stopped run gives its port back";
    m_manager.start(m_site, ProjectTaskKind::queue, php, std::nullopt, std::nullopt, first);
    EXPECT_FALSE(m_manager.task(m_site, ProjectTaskKind::queue)->port) << "a queue worker listens on no port";
    m_manager.stopAll();
}

TEST_F(ProjectTaskManagerTest, GivesTasksTheChosenRuntimesFirstOnTheSearchPath)
{
    m_site.kind = SiteKind::php; // the Composer install does not need Laravel
    m_manager.start(m_site, ProjectTaskKind::composerInstall, php, std::nullopt, m_composer, 18080);
    const ProjectTask install = *m_manager.task(m_site, ProjectTaskKind::composerInstall);
    ASSERT_TRUE(test::waitUntil(
        [&] { return !m_manager.task(m_site, ProjectTaskKind::composerInstall)->isRunning; }));
    EXPECT_EQ(m_manager.task(m_site, ProjectTaskKind::composerInstall)->exitCode, 0);
    const QString inherited = KIVPaths::processEnvironment()[QStringLiteral("PATH")];
    EXPECT_EQ(log(install), QStringLiteral("PATH=/usr/bin:") + inherited + QLatin1Char('\n'));

    // npm comes from beside the chosen Node.js, its link resolved; Node.js goes before PHP.
    const QString nodeFolder = m_projects.filePath(QStringLiteral("node/bin"));
    const QString npmTarget = m_projects.filePath(QStringLiteral("node/lib/npm-cli.js"));
    test::writeFile(npmTarget, "npm");
    test::writeFile(nodeFolder + QStringLiteral("/node"), "#!/bin/sh\necho \"$@\"\necho \"PATH=$PATH\"\n",
                    0755);
    ASSERT_TRUE(QFile::link(npmTarget, nodeFolder + QStringLiteral("/npm")));
    test::writeFile(m_site.path + QStringLiteral("/package.json"),
                    R"({"scripts":{"dev":"vite --mode dev"}})");
    const quint16 port = test::freeLoopbackPort();
    m_manager.start(m_site, ProjectTaskKind::frontend, php, nodeFolder + QStringLiteral("/node"),
                    std::nullopt, port);
    const ProjectTask frontend = *m_manager.task(m_site, ProjectTaskKind::frontend);
    ASSERT_TRUE(
        test::waitUntil([&] { return !m_manager.task(m_site, ProjectTaskKind::frontend)->isRunning; }));
    EXPECT_EQ(log(frontend), npmTarget + QStringLiteral(" run dev -- --host 127.0.0.1 --port ") +
                                 QString::number(port) + QStringLiteral(" --strictPort\nPATH=") + nodeFolder +
                                 QStringLiteral(":/usr/bin:") + inherited + QLatin1Char('\n'));
}

TEST_F(ProjectTaskManagerTest, RefusesWhatTheProjectOrRuntimesDoNotFit)
{
    const QString laravelOnly = QStringLiteral("This task needs a Laravel project and PHP runtime.");
    const QString reverbPort = QStringLiteral("Choose an available Reverb port between 1024 and 65535.");
    const QString frontendOnly =
        QStringLiteral("The frontend task needs a Vite dev script and an available port.");
    const QString lonelyNode = m_projects.filePath(QStringLiteral("lonely/node"));
    test::writeFile(lonelyNode, "#!/bin/sh\n", 0755);
    const QString nodeWithNpm = m_projects.filePath(QStringLiteral("node/node"));
    test::writeFile(nodeWithNpm, "#!/bin/sh\n", 0755);
    test::writeFile(m_projects.filePath(QStringLiteral("node/npm")), "#!/bin/sh\n", 0755);
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost));
    const int busyPort = busy.serverPort();
    Site plain = m_site;
    plain.kind = SiteKind::php;
    Site noVite = m_site;
    noVite.path = m_projects.filePath(QStringLiteral("novite"));
    test::writeFile(noVite.path + QStringLiteral("/package.json"), R"({"scripts":{"dev":"webpack"}})");
    test::writeFile(m_site.path + QStringLiteral("/package.json"), R"({"scripts":{"dev":"vite"}})");

    struct Case
    {
        const char *name;
        Site site;
        ProjectTaskKind kind;
        std::optional<QString> php;
        std::optional<QString> node;
        std::optional<QString> composer;
        int port;
        QString expected;
    };
    const std::vector<Case> cases{
        {"queue of a plain PHP site", plain, ProjectTaskKind::queue, php, {}, {}, 18080, laravelOnly},
        {"scheduler without PHP", m_site, ProjectTaskKind::scheduler, {}, {}, {}, 18080, laravelOnly},
        {"reverb below 1024", m_site, ProjectTaskKind::reverb, php, {}, {}, 1023, reverbPort},
        {"reverb above 65535", m_site, ProjectTaskKind::reverb, php, {}, {}, 65536, reverbPort},
        {"reverb on a busy port", m_site, ProjectTaskKind::reverb, php, {}, {}, busyPort, reverbPort},
        {"composer without composer",
         m_site,
         ProjectTaskKind::composerInstall,
         php,
         {},
         {},
         0,
         QStringLiteral("Install PHP and Composer first.")},
        {"composer without PHP",
         m_site,
         ProjectTaskKind::composerInstall,
         {},
         {},
         m_composer,
         0,
         QStringLiteral("Install PHP and Composer first.")},
        {"npm without Node.js",
         m_site,
         ProjectTaskKind::npmInstall,
         php,
         {},
         {},
         0,
         QStringLiteral("Install Node.js first.")},
        {"no npm beside Node.js",
         noVite,
         ProjectTaskKind::frontend,
         {},
         lonelyNode,
         {},
         5173,
         QStringLiteral("npm could not be found beside the selected Node.js runtime.")},
        {"dev script without vite",
         noVite,
         ProjectTaskKind::frontend,
         {},
         nodeWithNpm,
         {},
         5173,
         frontendOnly},
        {"vite on port 80", m_site, ProjectTaskKind::frontend, {}, nodeWithNpm, {}, 80, frontendOnly},
        {"vite on a busy port",
         m_site,
         ProjectTaskKind::frontend,
         {},
         nodeWithNpm,
         {},
         busyPort,
         frontendOnly},
    };
    for (const Case &entry : cases) {
        EXPECT_EQ(startFailure(entry.site, entry.kind, entry.php, entry.node, entry.composer, entry.port),
                  entry.expected)
            << entry.name;
    }
    EXPECT_TRUE(m_manager.tasks().empty());
    EXPECT_FALSE(QFileInfo::exists(m_root.path() + QStringLiteral("/tasks")));
}

} // namespace
} // namespace kiv
