// `kiv mcp` as a coding agent reaches it: the official MCP SDK's stdio client starts the real
// `kiv`, which talks to the real app started headless on a fresh data root.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/TestKitCache.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString sdkVersion = u"1.32.2"_s;
const QString notRunning =
    u"Open KIV first. The command line connects to the running app so its process state stays consistent."_s;

QString clientFixture(const QString &name)
{
    return test::reachable(test::FixturePlaces::sourceRoot() + u'/' +
                           QLatin1String(test::FixturePlaces::fixtureFolder) + u"/mcp-client/"_s + name);
}

/// node_modules with the SDK, installed from the fixture's lock file with npm on first use and
/// kept under `${XDG_CACHE_HOME:-~/.cache}/kiv-test-kit/mcp-sdk-modules/` for later runs. Empty with
/// `why` set when npm cannot provide it.
QString installedSdk(QString &why)
{
    const auto install = [](const QString &folder) {
        for (const char *name : {"package.json", "package-lock.json"}) {
            if (!QFile::copy(clientFixture(QLatin1String(name)), folder + u'/' + QLatin1String(name))) {
                throw std::runtime_error(std::string("cannot copy the MCP client's ") + name);
            }
        }
        QProcess npm;
        npm.setWorkingDirectory(folder);
        npm.start(u"npm"_s, {u"ci"_s, u"--no-audit"_s, u"--no-fund"_s});
        if (!npm.waitForFinished(300'000) || npm.exitCode() != 0 ||
            !QFileInfo::exists(folder + u"/node_modules/@modelcontextprotocol/sdk/package.json"_s)) {
            throw std::runtime_error("npm could not install the MCP SDK: " +
                                     npm.readAllStandardError().right(2000).toStdString());
        }
    };
    try {
        return test::publishedCacheEntry(test::testKitCacheFolder(u"mcp-sdk-modules/"_s + sdkVersion),
                                         install) +
               u"/node_modules"_s;
    } catch (const std::exception &error) {
        why = QString::fromStdString(error.what());
        return {};
    }
}

/// The SDK client, driven one operation at a time.
class AgentClient
{
public:
    AgentClient(const QString &folder, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(folder);
        m_process.start(u"node"_s, {folder + u"/client.mjs"_s, QStringLiteral(KIV_FRONT_PROGRAM), u"mcp"_s});
    }
    ~AgentClient()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10'000);
        }
    }

    /// The next answer line, parsed.
    QJsonObject next()
    {
        const bool arrived = test::waitUntil(
            [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
            std::chrono::seconds(120));
        if (!arrived || !m_process.canReadLine()) {
            ADD_FAILURE() << "the client gave no answer: " << m_process.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

    QJsonObject run(const QJsonObject &operation)
    {
        m_process.write(QJsonDocument(operation).toJson(QJsonDocument::Compact) + '\n');
        return next();
    }

    QJsonObject call(const QString &tool, const QJsonObject &arguments = {})
    {
        return run({{u"op"_s, u"call"_s}, {u"name"_s, tool}, {u"arguments"_s, arguments}});
    }

    /// Ends the client by closing its input, as an agent ends a session; its exit status.
    int finish()
    {
        m_process.closeWriteChannel();
        EXPECT_TRUE(test::waitUntil([&] { return m_process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
        return m_process.exitCode();
    }

    QByteArray errors() { return m_process.readAllStandardError(); }

private:
    QProcess m_process;
};

/// The text of a tool result and its error flag.
std::pair<QString, bool> toolText(const QJsonObject &answer)
{
    const QJsonObject result = answer.value(u"result"_s).toObject();
    return {result.value(u"content"_s).toArray().at(0).toObject().value(u"text"_s).toString(),
            result.value(u"isError"_s).toBool()};
}

class MCPEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(u"node"_s).isEmpty() ||
            QStandardPaths::findExecutable(u"npm"_s).isEmpty()) {
            GTEST_SKIP() << "node and npm are needed for the MCP SDK client";
        }
        QString why;
        const QString modules = installedSdk(why);
        if (modules.isEmpty()) {
            GTEST_SKIP() << why.toStdString();
        }
        ASSERT_TRUE(QFile::copy(clientFixture(u"client.mjs"_s), m_folder.filePath(u"client.mjs"_s)));
        ASSERT_TRUE(QFile::link(modules, m_folder.filePath(u"node_modules"_s)));
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_HOME"_s, root());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        environment.insert(u"XDG_CONFIG_HOME"_s, m_folder.filePath(u"config"_s));
        return environment;
    }
    QString root() const { return m_folder.filePath(u"root"_s); }

    void startApp(QProcess &app)
    {
        app.setProcessEnvironment(environment());
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QStringLiteral(KIV_APP_PROGRAM));
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(root() + u"/control.sock"_s).exists(); },
                                    std::chrono::seconds(30)))
            << app.readAll().toStdString();
    }

    void stopApp(QProcess &app)
    {
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        ASSERT_TRUE(
            test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    }

    QString kiv(const QStringList &words)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(KIV_FRONT_PROGRAM), words);
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }

    QTemporaryDir m_folder;
};

TEST_F(MCPEndToEnd, AnAgentListsToolsAndStartsASiteThroughTheRunningApp)
{
    QProcess app;
    startApp(app);
    const QString project = m_folder.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "<p>served for an agent</p>");
    ASSERT_EQ(kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"blog"_s}), u"Added blog.\n"_s);

    AgentClient agent(m_folder.path(), environment());
    ASSERT_EQ(agent.next().value(u"connected"_s), QJsonValue(true)) << agent.errors().toStdString();

    const QJsonObject listed = agent.run({{u"op"_s, u"list"_s}});
    const QString version = QString::fromLatin1(BuildSettings::productVersion);
    EXPECT_EQ(listed.value(u"server"_s).toObject(),
              (QJsonObject{{u"name"_s, u"KIV"_s}, {u"version"_s, version}}));
    EXPECT_TRUE(listed.value(u"instructions"_s).toString().startsWith(u"KIV must be running"_s));
    const QJsonArray tools = listed.value(u"tools"_s).toArray();
    ASSERT_EQ(tools.size(), 44) << QJsonDocument(listed).toJson().toStdString();
    EXPECT_EQ(listed.value(u"compiled"_s).toInt(), 44);
    EXPECT_EQ(tools.first().toObject().value(u"name"_s).toString(), u"kiv_capture_status"_s);
    EXPECT_EQ(tools.last().toObject().value(u"name"_s).toString(), u"kiv_service_environment"_s);

    const auto [sites, sitesFailed] = toolText(agent.call(u"kiv_sites"_s));
    EXPECT_FALSE(sitesFailed) << sites.toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(sites.toUtf8()).object().value(u"data"_s).toArray();
    ASSERT_EQ(rows.size(), 1) << sites.toStdString();
    EXPECT_EQ(rows.at(0).toObject().value(u"name"_s).toString(), u"blog"_s);

    const auto [started, startFailed] = toolText(agent.call(u"kiv_start_site"_s, {{u"site"_s, u"blog"_s}}));
    ASSERT_FALSE(startFailed) << started.toStdString();
    const QString address = QJsonDocument::fromJson(started.toUtf8()).object().value(u"data"_s).toString();
    const quint16 port = static_cast<quint16>(address.section(u':', -1).section(u'/', 0, 0).toUShort());
    ASSERT_NE(port, 0) << started.toStdString();
    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("<p>served for an agent</p>"));

    // The sharing words reach the app's tunnel manager: nothing is shared yet.
    const auto [shares, sharesFailed] = toolText(agent.call(u"kiv_shares"_s));
    EXPECT_FALSE(sharesFailed) << shares.toStdString();
    EXPECT_TRUE(shares.contains(u"No items yet."_s)) << shares.toStdString();
    const auto [capture, captureFailed] = toolText(agent.call(u"kiv_capture_status"_s));
    EXPECT_FALSE(captureFailed) << capture.toStdString();
    EXPECT_TRUE(capture.contains(u"Capture stopped."_s)) << capture.toStdString();

    // The project task words reach the app's task manager: nothing has run for the blog yet.
    const auto [tasks, tasksFailed] = toolText(agent.call(u"kiv_project_tasks"_s));
    EXPECT_FALSE(tasksFailed) << tasks.toStdString();
    EXPECT_TRUE(tasks.contains(u"No items yet."_s)) << tasks.toStdString();
    const auto [logs, logsFailed] =
        toolText(agent.call(u"kiv_project_task_logs"_s, {{u"site"_s, u"blog"_s}, {u"kind"_s, u"queue"_s}}));
    EXPECT_TRUE(logsFailed);
    EXPECT_TRUE(logs.contains(u"This project task has not run in the current app session."_s))
        << logs.toStdString();

    stopApp(app);
    const QJsonObject closed = agent.call(u"kiv_sites"_s);
    EXPECT_TRUE(closed.value(u"error"_s).toString().contains(notRunning))
        << QJsonDocument(closed).toJson().toStdString();
    EXPECT_EQ(agent.finish(), 0) << agent.errors().toStdString();
}

TEST_F(MCPEndToEnd, AnAgentConnectsWhileTheAppIsClosedAndIsToldToOpenIt)
{
    AgentClient agent(m_folder.path(), environment());
    ASSERT_EQ(agent.next().value(u"connected"_s), QJsonValue(true)) << agent.errors().toStdString();
    EXPECT_EQ(agent.run({{u"op"_s, u"list"_s}}).value(u"tools"_s).toArray().size(), 44);
    const QJsonObject closed = agent.call(u"kiv_sites"_s);
    EXPECT_TRUE(closed.value(u"error"_s).toString().contains(notRunning))
        << QJsonDocument(closed).toJson().toStdString();
    EXPECT_EQ(agent.finish(), 0) << agent.errors().toStdString();
}

} // namespace
} // namespace kiv
