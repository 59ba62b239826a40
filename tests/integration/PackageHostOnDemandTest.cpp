// The package host an installed KIV without release hosts brings along is started by the first
// download, never at launch: the real app, placed beside a stand-in of the host that starts the
// real kiv-dev-origin only when the test lets it, answers the command line while no host runs,
// and an install waits for the host, or fails naming why it could not start.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class PackageHostOnDemand : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(u"/usr/bin/redis-server"_s).isExecutable()) {
            GTEST_SKIP() << "redis-server is not installed";
        }
        // Inside the build tree, so that the app takes its modules from it as the build's own does.
        ASSERT_TRUE(m_programs.isValid());
        ASSERT_EQ(::mkfifo(QFile::encodeName(release()).constData(), 0600), 0);
        // Records each start; answers the identity question at once; serves (the real host, with
        // Redis alone and the build tree's packed engines) or fails only when the test says which.
        const QString app = test::AppUnderTest::besideHost(
            m_programs.path(), QStringLiteral(KIV_APP_PROGRAM),
            QStringLiteral(
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >>'%1'\n"
                "case \" $* \" in *' --print-identity '*) exec '%3' \"$@\";; esac\n"
                "read word <'%2'\n"
                "[ \"$word\" = serve ] || { echo 'kiv-dev-origin: Nothing could be packed.'; exit 1; }\n"
                "exec '%3' --folder \"$2\" --settings \"$4\" redis\n")
                .arg(starts(), release(), QStringLiteral(KIV_DEV_ORIGIN_PROGRAM))
                .toUtf8());
        ASSERT_FALSE(app.isEmpty());
        m_app.emplace(app, QStringLiteral(KIV_FRONT_PROGRAM));
    }

    void TearDown() override
    {
        for (QProcess *process : {&m_install, &m_appProcess}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                test::waitUntil([&] { return process->state() == QProcess::NotRunning; },
                                std::chrono::seconds(60));
            }
        }
    }

    QString starts() const { return m_programs.filePath(u"starts"_s); }
    QString release() const { return m_programs.filePath(u"release"_s); }

    /// The host's starts so far, one line of arguments each.
    QStringList startsSoFar() const
    {
        QFile file(starts());
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                   : QStringList();
    }

    /// Lets the waiting host go on with `word`: "serve", or anything else to fail.
    void letHost(const QByteArray &word) const
    {
        QFile fifo(release());
        ASSERT_TRUE(fifo.open(QIODevice::WriteOnly));
        fifo.write(word + '\n');
    }

    /// Starts `kiv service install redis` without waiting for it.
    void startInstall()
    {
        m_install.setProcessEnvironment(m_app->environment());
        m_install.setProcessChannelMode(QProcess::MergedChannels);
        m_install.start(QStringLiteral(KIV_FRONT_PROGRAM), {u"service"_s, u"install"_s, u"redis"_s});
    }

    /// What the install said once it ended, with its exit status.
    std::pair<int, QString> installResult()
    {
        EXPECT_TRUE(test::waitUntil([&] { return m_install.state() == QProcess::NotRunning; },
                                    std::chrono::minutes(5)));
        return {m_install.exitCode(), QString::fromUtf8(m_install.readAll())};
    }

    QTemporaryDir m_programs{QStringLiteral(KIV_TEST_BUILD_TREE "/package-host-on-demand-XXXXXX")};
    std::optional<test::AppUnderTest> m_app;
    QProcess m_appProcess;
    QProcess m_install;
};

TEST_F(PackageHostOnDemand, TheAppAnswersBeforeTheHostRunsAndAnInstallWaitsForIt)
{
    ASSERT_TRUE(m_app->start(m_appProcess)) << m_appProcess.readAll().toStdString();
    int status = -1;
    QString output = m_app->kiv({u"service"_s, u"add"_s, u"redis"_s, u"--name"_s, u"cache"_s, u"--port"_s,
                                 QString::number(test::freeLoopbackPort())},
                                &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    // Only asked for its origin and key.
    ASSERT_EQ(startsSoFar().size(), 1);
    EXPECT_TRUE(startsSoFar().front().endsWith(u"--print-identity"_s)) << startsSoFar().front().toStdString();

    startInstall();
    ASSERT_TRUE(test::waitUntil([&] { return startsSoFar().size() == 2; }, std::chrono::minutes(2)))
        << m_appProcess.readAll().toStdString();
    EXPECT_EQ(m_install.state(), QProcess::Running) << "the install did not wait for the host";
    letHost("serve");
    const auto [installed, said] = installResult();
    EXPECT_EQ(installed, 0) << said.toStdString() << m_appProcess.readAll().toStdString();
    EXPECT_EQ(said, u"Installed Redis.\n"_s);
    EXPECT_EQ(startsSoFar().size(), 2);
}

TEST_F(PackageHostOnDemand, AHostThatCannotStartIsNamedAndTheNextInstallTriesAgain)
{
    ASSERT_TRUE(m_app->start(m_appProcess)) << m_appProcess.readAll().toStdString();
    int status = -1;
    const QString output = m_app->kiv({u"service"_s, u"add"_s, u"redis"_s, u"--name"_s, u"cache"_s,
                                       u"--port"_s, QString::number(test::freeLoopbackPort())},
                                      &status);
    ASSERT_EQ(status, 0) << output.toStdString();

    startInstall();
    ASSERT_TRUE(test::waitUntil([&] { return startsSoFar().size() == 2; }, std::chrono::minutes(2)));
    letHost("fail");
    const auto [failed, reason] = installResult();
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(
        reason.contains(u"The package host of this machine's programs did not start (Nothing could be "
                        "packed), so KIV cannot install runtimes or service engines."_s))
        << reason.toStdString();

    startInstall();
    ASSERT_TRUE(test::waitUntil([&] { return startsSoFar().size() == 3; }, std::chrono::minutes(2)));
    letHost("serve");
    const auto [installed, said] = installResult();
    EXPECT_EQ(installed, 0) << said.toStdString() << m_appProcess.readAll().toStdString();
}

// Starting an engine already installed needs no host: a service set to start automatically (the
// default) comes back running with the next launch, and the host is not started again.
TEST_F(PackageHostOnDemand, AnInstalledEngineStartsAtLaunchWithoutTheHost)
{
    ASSERT_TRUE(m_app->start(m_appProcess)) << m_appProcess.readAll().toStdString();
    int status = -1;
    QString output = m_app->kiv({u"service"_s, u"add"_s, u"redis"_s, u"--name"_s, u"cache"_s, u"--port"_s,
                                 QString::number(test::freeLoopbackPort())},
                                &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    startInstall();
    ASSERT_TRUE(test::waitUntil([&] { return startsSoFar().size() == 2; }, std::chrono::minutes(2)));
    letHost("serve");
    const auto [installed, said] = installResult();
    ASSERT_EQ(installed, 0) << said.toStdString() << m_appProcess.readAll().toStdString();

    m_appProcess.terminate();
    ASSERT_TRUE(test::waitUntil([&] { return m_appProcess.state() == QProcess::NotRunning; },
                                std::chrono::seconds(60)));
    ASSERT_TRUE(m_app->start(m_appProcess)) << m_appProcess.readAll().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return m_app->kiv({u"services"_s}).startsWith(u"cache\tRunning\t"_s); },
                                std::chrono::seconds(60)))
        << m_app->kiv({u"services"_s}).toStdString() << m_appProcess.readAll().toStdString();
    EXPECT_EQ(startsSoFar().size(), 2) << startsSoFar().join(u'\n').toStdString();
}

} // namespace
} // namespace kiv
