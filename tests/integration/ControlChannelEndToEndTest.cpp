// The road a user takes to every manager: the real `kiv` in a terminal, one JSON line over the
// control socket, the router on the main thread, real managers over a temporary data root.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectManifestImport.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

namespace Fixture = test::ServicePackageFixture;
using namespace Qt::StringLiterals;

struct CommandOutcome
{
    int status = -1;
    QString output;
    QString errors;
};

class ControlChannelEndToEnd : public testing::Test
{
protected:
    ControlChannelEndToEnd()
        : m_origin(m_served.path())
    {
        Fixture::publish(m_origin, Fixture::redis());
        Fixture::publishCatalogue(m_origin, m_key, {Fixture::redis().package});
        m_engines = std::make_unique<PackagedServiceEngines>(
            m_dataRoot.path(),
            PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                   .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        m_services =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
        // As the app links a folder: with its project's kiv.json.
        m_sites = std::make_unique<SiteManager>(
            SiteManager::Context{.root = DataRoot(m_dataRoot.path()),
                                 .serving = SiteServingRules::standard(),
                                 .projectManifest = ProjectManifestImport::linked});
        m_runtimes = std::make_unique<RuntimeManager>(RuntimeContext{.root = DataRoot(m_dataRoot.path())});
        m_runtimeWorkflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
        m_router = std::make_unique<ControlRouter>(m_sites.get(), m_runtimes.get(), m_services.get(), nullptr,
                                                   m_runtimeWorkflow.get());
        m_server = std::make_unique<ControlServer>(m_dataRoot.path(), true);
        ControlRouter *router = m_router.get();
        m_server->start(
            [router](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
                return router->handle(std::move(request), cancel, std::move(notes));
            });
    }
    ~ControlChannelEndToEnd() override
    {
        QCoro::waitFor(m_server->shutdown());
        test::awaitWithin(m_services->stopAll());
        m_sites->stopAll();
    }

    /// Runs the real `kiv` while the event loop serves its request.
    CommandOutcome kiv(const QStringList &words, const QString &program = QStringLiteral(KIV_FRONT_PROGRAM))
    {
        return kivAt(m_dataRoot.path(), words, program);
    }
    /// The same for the app of another data root.
    CommandOutcome kivAt(const QString &dataRoot, const QStringList &words,
                         const QString &program = QStringLiteral(KIV_FRONT_PROGRAM))
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIV_HOME"), dataRoot);
        process.setProcessEnvironment(environment);
        process.start(program, words);
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(120)))
            << words.join(u' ').toStdString();
        return CommandOutcome{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                              QString::fromUtf8(process.readAllStandardError())};
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    QTemporaryDir m_projects;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<RuntimeSiteWorkflow> m_runtimeWorkflow;
    std::unique_ptr<ControlRouter> m_router;
    std::unique_ptr<ControlServer> m_server;
};

TEST_F(ControlChannelEndToEnd, ASiteIsAddedStartedServedStoppedAndRemovedThroughKiv)
{
    const QString folder = m_projects.filePath(QStringLiteral("blog"));
    test::writeFile(folder + QStringLiteral("/index.html"), "<p>hello from blog</p>");

    CommandOutcome outcome = kiv({u"site"_s, u"add"_s, folder, u"--name"_s, u"blog"_s});
    ASSERT_EQ(outcome.status, 0) << outcome.errors.toStdString() << outcome.output.toStdString();
    EXPECT_EQ(outcome.output, u"Added blog.\n"_s);

    outcome = kiv({u"site"_s, u"start"_s, u"blog"_s});
    ASSERT_EQ(outcome.status, 0) << outcome.output.toStdString() << outcome.errors.toStdString();
    EXPECT_TRUE(outcome.output.startsWith(u"Started blog: http://"_s)) << outcome.output.toStdString();

    outcome = kiv({u"sites"_s, u"--json"_s});
    ASSERT_EQ(outcome.status, 0) << outcome.output.toStdString() << outcome.errors.toStdString();
    const QJsonObject reply = QJsonDocument::fromJson(outcome.output.toUtf8()).object();
    EXPECT_EQ(reply.value(u"ok"_s).toBool(), true);
    const QJsonObject row = reply.value(u"data"_s).toArray().first().toObject();
    EXPECT_EQ(row.value(u"status"_s).toString(), u"Running"_s);
    const quint16 port = static_cast<quint16>(m_sites->sites().front().port);
    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("hello from blog"));

    EXPECT_EQ(kiv({u"site"_s, u"stop"_s, u"blog"_s}).output, u"Stopped blog.\n"_s);
    EXPECT_EQ(kiv({u"site"_s, u"remove"_s, u"blog"_s}).output,
              u"Removed blog from KIV. Project files were kept.\n"_s);
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/index.html")));

    // A failed reply goes to standard output with status 1; a refusal of the tool to standard error.
    outcome = kiv({u"site"_s, u"url"_s, u"blog"_s});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, u"No matching site. Run kiv sites to list them.\n"_s);
    outcome = kiv({u"site"_s, u"frob"_s});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, u"kiv: Unknown site command. Run kiv --help.\n"_s);
}

// A cloned project's kiv.json is quoted by the refusals it earns; its control bytes and line
// breaks must not let it rewrite what the terminal shows (erase the refusal, print a success on a
// line of its own), on either road.
TEST_F(ControlChannelEndToEnd, ARefusalQuotingAProjectsFileReachesTheTerminalWithoutItsControlBytes)
{
    const QString forged = u"\r\u001b[2K\nAdded blog.\u001b[8m\u0007"_s;
    struct Case
    {
        const char *label;
        QJsonObject manifest;
    };
    const Case cases[] = {
        {"unknown key", {{u"schemaVersion"_s, 2}, {u"name"_s, u"blog"_s}, {forged, 1}}},
        {"service version",
         {{u"schemaVersion"_s, 2},
          {u"name"_s, u"blog"_s},
          {u"services"_s,
           QJsonArray{QJsonObject{{u"id"_s, u"cache"_s}, {u"kind"_s, u"redis"_s}, {u"version"_s, forged}}}}}},
        {"header name",
         {{u"schemaVersion"_s, 2},
          {u"name"_s, u"blog"_s},
          {u"responseHeaders"_s, QJsonObject{{u"X-"_s + forged, u"1"_s}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir project;
        test::writeFile(project.filePath(u"index.html"_s), "blog");
        test::writeFile(project.filePath(u"kiv.json"_s), QJsonDocument(c.manifest).toJson());

        const CommandOutcome shown = kiv({u"site"_s, u"add"_s, project.path()});
        EXPECT_EQ(shown.status, 1);
        EXPECT_TRUE(shown.output.endsWith(u'\n'));
        const QString sentence = shown.output.chopped(1);
        EXPECT_FALSE(sentence.isEmpty());
        for (const QChar character : sentence) {
            EXPECT_FALSE(character.category() == QChar::Other_Control ||
                         character.category() == QChar::Other_Format)
                << "U+" << QString::number(character.unicode(), 16).toStdString() << " in "
                << sentence.toStdString();
        }

        const CommandOutcome json = kiv({u"site"_s, u"add"_s, project.path(), u"--json"_s});
        EXPECT_EQ(json.status, 1);
        const QJsonObject reply = QJsonDocument::fromJson(json.output.toUtf8()).object();
        EXPECT_FALSE(reply.value(u"ok"_s).toBool(true));
        EXPECT_EQ(reply.value(u"message"_s).toString(), sentence) << "one sentence on both roads";
    }
    EXPECT_TRUE(m_sites->sites().empty());
}

TEST_F(ControlChannelEndToEnd, AnExportedSiteImportsAsTheSameSiteIntoAnotherDataRoot)
{
    const QString folder = m_projects.filePath(QStringLiteral("blog"));
    test::writeFile(folder + QStringLiteral("/web/index.html"), "<p>hello from blog</p>");
    const CommandOutcome added = kiv({u"site"_s, u"add"_s, folder, u"--name"_s, u"blog"_s});
    ASSERT_EQ(added.status, 0) << added.output.toStdString() << added.errors.toStdString();
    Site site = m_sites->sites().front();
    site.group = u"Clients"_s;
    site.customDocumentRoot = u"web"_s;
    site.spaFallback = true;
    syncWait(m_sites->updateInBackground(site));
    site = m_sites->sites().front();

    const QString manifest = QDir(folder).canonicalPath() + u"/kiv.json"_s;
    CommandOutcome outcome = kiv({u"site"_s, u"export"_s, u"blog"_s});
    ASSERT_EQ(outcome.status, 0) << outcome.output.toStdString() << outcome.errors.toStdString();
    EXPECT_EQ(outcome.output, u"Exported "_s + manifest + u".\n"_s);
    QFile written(manifest);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("{\n"
                                            "  \"customDocumentRoot\": \"web\",\n"
                                            "  \"environment\": {},\n"
                                            "  \"frontController\": \"index.php\",\n"
                                            "  \"group\": \"Clients\",\n"
                                            "  \"name\": \"blog\",\n"
                                            "  \"nodeScript\": \"dev\",\n"
                                            "  \"schemaVersion\": 1,\n"
                                            "  \"services\": [],\n"
                                            "  \"spaFallback\": true\n"
                                            "}\n"));

    // A fresh app over another data root links the folder and imports the manifest.
    QTemporaryDir otherRoot;
    SiteManager sites(SiteManager::Context{.root = DataRoot(otherRoot.path()),
                                           .serving = SiteServingRules::standard(),
                                           .projectManifest = ProjectManifestImport::linked});
    RuntimeManager runtimes(RuntimeContext{.root = DataRoot(otherRoot.path())});
    ServiceManager services(ServiceManager::Context{.root = DataRoot(otherRoot.path()),
                                                    .engines = m_engines.get(),
                                                    .ports = test::servicePortsOfItsOwn()});
    RuntimeSiteWorkflow runtimeWorkflow(&sites, &runtimes);
    ControlRouter router(&sites, &runtimes, &services, nullptr, &runtimeWorkflow);
    ControlServer server(otherRoot.path(), true);
    server.start(
        [&router](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
            return router.handle(std::move(request), cancel, std::move(notes));
        });
    outcome = kivAt(otherRoot.path(), {u"site"_s, u"add"_s, folder});
    EXPECT_EQ(outcome.output, u"Added blog.\n"_s) << outcome.errors.toStdString();
    outcome = kivAt(otherRoot.path(), {u"site"_s, u"import"_s, u"blog"_s});
    EXPECT_EQ(outcome.output, u"Imported kiv.json for blog.\n"_s) << outcome.errors.toStdString();
    QCoro::waitFor(server.shutdown());

    ASSERT_EQ(sites.sites().size(), 1u);
    Site imported = sites.sites().front();
    // What a manifest of schema 1 does not carry: identity, creation time and the local port.
    imported.id = site.id;
    imported.createdAt = site.createdAt;
    imported.port = site.port;
    EXPECT_EQ(imported, site);
}

TEST_F(ControlChannelEndToEnd, ARedisServiceIsCreatedStartedAndStoppedThroughKiv)
{
    const QString port = QString::number(test::freeLoopbackPort());
    CommandOutcome outcome =
        kiv({u"service"_s, u"add"_s, u"redis"_s, u"--name"_s, u"cache"_s, u"--port"_s, port});
    ASSERT_EQ(outcome.status, 0) << outcome.output.toStdString() << outcome.errors.toStdString();
    const CommandOutcome installed = kiv({u"service"_s, u"install"_s, u"redis"_s});
    EXPECT_EQ(installed.status, 0) << installed.output.toStdString() << installed.errors.toStdString();
    outcome = kiv({u"service"_s, u"start"_s, u"cache"_s});
    ASSERT_EQ(outcome.status, 0) << outcome.output.toStdString() << outcome.errors.toStdString();
    EXPECT_EQ(outcome.output, u"cache: Running\n"_s);

    QProcess client;
    client.start(QStringLiteral("/usr/bin/redis-cli"), {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, port, u"PING"_s});
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == QProcess::NotRunning; }));
    EXPECT_EQ(client.readAllStandardOutput().trimmed(), QByteArray("PONG"));

    EXPECT_EQ(kiv({u"service"_s, u"stop"_s, u"cache"_s}).output, u"cache: Stopped\n"_s);
    outcome = kiv({u"services"_s});
    EXPECT_TRUE(outcome.output.startsWith(u"cache\tStopped\t"_s)) << outcome.output.toStdString();
}

TEST_F(ControlChannelEndToEnd, AnyClientSpeakingRawLinesIsAnswered)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/socat"))) {
        GTEST_SKIP() << "socat is not installed";
    }
    QProcess socat;
    socat.start(QStringLiteral("/usr/bin/socat"),
                {u"-t5"_s, u"-"_s, u"UNIX-CONNECT:"_s + m_dataRoot.path() + u"/control.sock"_s});
    socat.write(R"({"id":"A","command":"ping","arguments":{}})"
                "\n");
    ASSERT_TRUE(
        test::waitUntil([&] { return socat.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    const QJsonObject reply = QJsonDocument::fromJson(socat.readAllStandardOutput()).object();
    EXPECT_EQ(reply.value(u"id"_s).toString(), u"A"_s);
    EXPECT_TRUE(reply.value(u"ok"_s).toBool());
    EXPECT_EQ(reply.value(u"message"_s).toString(), u"KIV is ready."_s);
}

TEST_F(ControlChannelEndToEnd, AnAgentsTildeIsTheKernelsHome)
{
    // HOME names disk/link/.. with link leading into real/ada/inner: the kernel's home is
    // real/ada, a cleaning of the text gives disk, where no work/p exists.
    const QString real = m_projects.filePath(u"real/ada"_s);
    test::writeFile(real + u"/work/p/index.html"_s, "<p>p</p>");
    ASSERT_TRUE(QDir().mkpath(real + u"/inner"_s));
    ASSERT_TRUE(QDir().mkpath(m_projects.filePath(u"disk"_s)));
    ASSERT_TRUE(QFile::link(real + u"/inner"_s, m_projects.filePath(u"disk/link"_s)));
    QProcess agent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KIV_HOME"_s, m_dataRoot.path());
    environment.insert(u"HOME"_s, m_projects.filePath(u"disk/link/.."_s));
    agent.setProcessEnvironment(environment);
    agent.start(QStringLiteral(KIV_FRONT_PROGRAM), {u"mcp"_s});
    agent.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n"
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kiv_add_site",)"
                R"("arguments":{"path":"~/work/p"}}})"
                "\n");
    agent.closeWriteChannel();
    ASSERT_TRUE(
        test::waitUntil([&] { return agent.state() == QProcess::NotRunning; }, std::chrono::seconds(120)));
    const QByteArray output = agent.readAllStandardOutput();
    ASSERT_EQ(m_sites->sites().size(), 1u) << output.toStdString();
    EXPECT_EQ(m_sites->sites().front().path, real + u"/work/p"_s);
}

} // namespace
} // namespace kiv
