// Damaged and newer registry files as a user and an agent meet them: the real `kiv` and `kiv mcp`
// over the control socket to the router and real managers on a data root whose sites.json and
// services.json were damaged before the managers read them.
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
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QByteArray sitesFile = R"({
  "automaticStartupDisabledFolders": [],
  "defaultProjectFolderConfigured": true,
  "excludedPaths": [],
  "parkedDirectories": [],
  "sites": [
    {
      "aliases": [],
      "automaticDebugging": false,
      "certificateSource": "generated",
      "createdAt": 725846400.5,
      "debugEnabled": false,
      "detectPhpStormBreakpoints": false,
      "directoryListing": false,
      "frontController": "index.php",
      "httpsEnabled": false,
      "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "isFavorite": false,
      "kind": "php",
      "localHost": "localhost",
      "name": "blog",
      "nodeScript": "dev",
      "path": "\/kiv-damage\/blog",
      "phpWorkers": 4,
      "port": 8100,
      "profileEnabled": false,
      "responseHeaders": {},
      "spaFallback": false,
      "spxEnabled": false
    }
  ]
}
)";

const QByteArray servicesFile = R"([
  {
    "autoStart": false,
    "createdAt": 700000000.5,
    "id": "0F2A6B55-4C1D-4E8A-9B3F-7D7E8A9B0C1D",
    "kind": "redis",
    "managedUsername": "kiv",
    "name": "cache",
    "port": 6390,
    "tlsEnabled": false,
    "usesPrivateDatabaseCredentials": false,
    "version": "Default"
  }
]
)";

struct Outcome
{
    int status = -1;
    QString text;
};

class RegistryDamage : public testing::Test
{
protected:
    RegistryDamage()
        : m_origin(m_served.path())
    {}
    ~RegistryDamage() override
    {
        if (m_server) {
            QCoro::waitFor(m_server->shutdown());
        }
    }

    QString sitesPath() const { return DataRoot(m_dataRoot.path()).sitesRegistry(); }
    QString servicesPath() const { return DataRoot(m_dataRoot.path()).servicesRegistry(); }

    /// Starts the managers on the files as they are now, and the control socket before them.
    void open()
    {
        const DataRoot root(m_dataRoot.path());
        m_engines = std::make_unique<PackagedServiceEngines>(
            m_dataRoot.path(),
            PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                   .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        m_services = std::make_unique<ServiceManager>(ServiceManager::Context{
            .root = root, .engines = m_engines.get(), .ports = test::servicePortsOfItsOwn()});
        m_sites = std::make_unique<SiteManager>(
            SiteManager::Context{.root = root, .serving = SiteServingRules::standard()});
        m_runtimes = std::make_unique<RuntimeManager>(RuntimeContext{.root = root});
        m_workflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
        m_router = std::make_unique<ControlRouter>(m_sites.get(), m_runtimes.get(), m_services.get(), nullptr,
                                                   m_workflow.get());
        m_server = std::make_unique<ControlServer>(m_dataRoot.path(), true);
        ControlRouter *router = m_router.get();
        m_server->start(
            [router](front::ControlRequest request, CancellationToken cancel, ControlServer::Notes notes) {
                return router->handle(std::move(request), cancel, std::move(notes));
            });
    }

    /// Runs the real `kiv` while the event loop serves it; `input` is its whole standard input.
    Outcome kiv(const QStringList &words, const QByteArray &input = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_HOME"_s, m_dataRoot.path());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KIV_FRONT_PROGRAM), words);
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(120)))
            << words.join(u' ').toStdString();
        return {process.exitCode(),
                QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
    }

    /// The answers of `kiv mcp` to an agent's session of `requests`, by request id.
    std::map<int, QJsonObject> agentSession(const QList<QJsonObject> &requests)
    {
        QByteArray input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                           R"("2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                           "\n";
        for (const QJsonObject &request : requests) {
            input += QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
        }
        const Outcome session = kiv({u"mcp"_s}, input);
        EXPECT_EQ(session.status, 0) << session.text.toStdString();
        std::map<int, QJsonObject> answers;
        for (const QString &line : session.text.split(u'\n', Qt::SkipEmptyParts)) {
            const QJsonObject answer = QJsonDocument::fromJson(line.toUtf8()).object();
            if (answer.contains(u"id"_s)) {
                answers[answer.value(u"id"_s).toInt()] = answer;
            }
        }
        return answers;
    }

    static QJsonObject toolCall(int id, const QString &tool)
    {
        return {{u"jsonrpc"_s, u"2.0"_s},
                {u"id"_s, id},
                {u"method"_s, u"tools/call"_s},
                {u"params"_s, QJsonObject{{u"name"_s, tool}, {u"arguments"_s, QJsonObject{}}}}};
    }

    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<RuntimeSiteWorkflow> m_workflow;
    std::unique_ptr<ControlRouter> m_router;
    std::unique_ptr<ControlServer> m_server;
};

/// The reason each damage gives, for sites.json and services.json.
struct Damage
{
    const char *label;
    QByteArray sites;
    QByteArray services;
    QString sitesReason;
    QString servicesReason;
};

TEST_F(RegistryDamage, EveryListingRoadSaysTheDamagedFileAndWhereItIsAndKeepsItsBytes)
{
    const QString notJson = u"%1 is not valid JSON."_s;
    const Damage damages[] = {
        {"truncated", sitesFile.left(sitesFile.size() / 2), servicesFile.left(servicesFile.size() / 2),
         notJson.arg(u"sites.json"_s), notJson.arg(u"The service list"_s)},
        {"empty", "", "", notJson.arg(u"sites.json"_s), notJson.arg(u"The service list"_s)},
        {"not JSON", "sites: blog\n", "- cache\n", notJson.arg(u"sites.json"_s),
         notJson.arg(u"The service list"_s)},
        {"wrong types", QByteArray(sitesFile).replace(R"("port": 8100)", R"("port": "8100")"),
         QByteArray(servicesFile).replace(R"("name": "cache")", R"("name": ["cache"])"),
         u"The key “port” holds a value of the wrong type."_s,
         u"The value of “name” in a service record is not text."_s},
        {"lists of the wrong kind", R"({"sites": {}, "parkedDirectories": []})", R"({"services": []})",
         u"The key “sites” holds a value of the wrong type."_s, u"The service list is not a JSON array."_s},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.label);
        m_server.reset(); // each damage on a data root of its own, read by new managers
        m_router.reset();
        m_workflow.reset();
        m_runtimes.reset();
        m_sites.reset();
        m_services.reset();
        m_engines.reset();
        QDir(m_dataRoot.path()).removeRecursively();
        QDir().mkpath(m_dataRoot.path());
        test::writeFile(sitesPath(), damage.sites);
        test::writeFile(servicesPath(), damage.services);
        open();
        const QString sitesSentence = u"KIV could not read its site list ("_s + sitesPath() + u"): "_s +
                                      damage.sitesReason +
                                      u" The file is kept as it was; repair or move it, then restart KIV."_s;
        const QString servicesSentence =
            u"KIV could not read its service list ("_s + servicesPath() + u"): "_s + damage.servicesReason +
            u" The file is kept as it was; repair or move it, then restart KIV."_s;

        const Outcome sites = kiv({u"sites"_s});
        EXPECT_NE(sites.status, 0);
        EXPECT_TRUE(sites.text.contains(sitesSentence)) << sites.text.toStdString();
        const Outcome sitesJson = kiv({u"sites"_s, u"--json"_s});
        EXPECT_NE(sitesJson.status, 0);
        const QJsonObject sitesReply = QJsonDocument::fromJson(sitesJson.text.toUtf8()).object();
        EXPECT_EQ(sitesReply.value(u"ok"_s), QJsonValue(false)) << sitesJson.text.toStdString();
        EXPECT_EQ(sitesReply.value(u"message"_s).toString(), sitesSentence);
        const Outcome inspect = kiv({u"site"_s, u"inspect"_s, u"blog"_s});
        EXPECT_NE(inspect.status, 0);
        EXPECT_TRUE(inspect.text.contains(sitesSentence)) << inspect.text.toStdString();
        const Outcome services = kiv({u"services"_s});
        EXPECT_NE(services.status, 0);
        EXPECT_TRUE(services.text.contains(servicesSentence)) << services.text.toStdString();
        EXPECT_FALSE(services.text.contains(u"json.exception"_s)) << services.text.toStdString();
        const Outcome servicesJson = kiv({u"services"_s, u"--json"_s});
        EXPECT_NE(servicesJson.status, 0);
        EXPECT_EQ(QJsonDocument::fromJson(servicesJson.text.toUtf8()).object().value(u"ok"_s),
                  QJsonValue(false))
            << servicesJson.text.toStdString();

        std::map<int, QJsonObject> answers = agentSession(
            {toolCall(1, u"kiv_sites"_s), toolCall(2, u"kiv_services"_s),
             QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, 3}, {u"method"_s, u"resources/list"_s}}});
        for (const auto &[id, sentence] : {std::pair(1, sitesSentence), std::pair(2, servicesSentence)}) {
            const QJsonObject result = answers[id].value(u"result"_s).toObject();
            EXPECT_TRUE(result.value(u"isError"_s).toBool())
                << QJsonDocument(answers[id]).toJson().toStdString();
            EXPECT_TRUE(QJsonDocument(result).toJson().contains(sentence.toUtf8()))
                << QJsonDocument(answers[id]).toJson().toStdString();
        }
        EXPECT_EQ(answers[3].value(u"error"_s).toObject().value(u"message"_s).toString(), sitesSentence)
            << QJsonDocument(answers[3]).toJson().toStdString();

        EXPECT_NE(kiv({u"service"_s, u"autostart"_s, u"cache"_s, u"on"_s}).status, 0);
        EXPECT_EQ(contentOf(sitesPath()), damage.sites);
        EXPECT_EQ(contentOf(servicesPath()), damage.services);
    }
}

TEST_F(RegistryDamage, ANewerFileIsListedRefusesChangesAndLosesNoMemberThroughAChange)
{
    const QByteArray newerSites =
        QByteArray(sitesFile)
            .replace(R"("excludedPaths": [],)", "\"excludedPaths\": [],\n  \"formatVersion\": 99,")
            .replace(R"("name": "blog",)", "\"name\": \"blog\",\n      \"newerField\": true,");
    const QByteArray newerServices =
        QByteArray(servicesFile)
            .replace(R"("name": "cache",)", "\"name\": \"cache\",\n    \"newerField\": 7,");
    test::writeFile(sitesPath(), newerSites);
    test::writeFile(servicesPath(), newerServices);
    open();

    const Outcome sites = kiv({u"sites"_s});
    EXPECT_EQ(sites.status, 0) << sites.text.toStdString();
    EXPECT_TRUE(sites.text.contains(u"blog"_s)) << sites.text.toStdString();
    const Outcome refused = kiv({u"site"_s, u"remove"_s, u"blog"_s});
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(refused.text.contains(u"sites.json was written by a newer version of KIV"_s))
        << refused.text.toStdString();
    EXPECT_EQ(contentOf(sitesPath()), newerSites);

    const Outcome services = kiv({u"services"_s});
    EXPECT_EQ(services.status, 0) << services.text.toStdString();
    const Outcome changed = kiv({u"service"_s, u"autostart"_s, u"cache"_s, u"on"_s});
    EXPECT_EQ(changed.status, 0) << changed.text.toStdString();
    EXPECT_EQ(contentOf(servicesPath()),
              QByteArray(newerServices).replace(R"("autoStart": false)", R"("autoStart": true)"));
}

// What a newer version stores in a current-version file comes back through an edit exactly as it
// was written: numbers beyond a double, decimals of any precision, their notation and escapes.
TEST_F(RegistryDamage, MembersOfANewerVersionComeBackByteForByteThroughAnEdit)
{
    struct Member
    {
        const char *key;
        const char *text; ///< at the top level of a file; nested lines are indented where it stands
    };
    const Member members[] = {
        {"zzBig", "123456789012345678901234567890"},
        {"zzEscaped", R"("\u00e9\/x")"},
        {"zzExponent", "1E+2"},
        {"zzNegativeZero", "-0"},
        {"zzNested", "{\n  \"id\": 18446744073709551617,\n  \"rate\": 1.10,\n  \"tags\": []\n}"},
        {"zzPrecise", "0.1000000000000000055511151231257827"},
        {"zzTrailingZero", "2.50"},
    };
    // The members after every known key of their object, as a file in the stored form has them.
    const auto membersAt = [&members](int depth) {
        const QByteArray indentation(2 * depth, ' ');
        QByteArray text;
        for (const Member &member : members) {
            text += ",\n" + indentation + '"' + member.key +
                    "\": " + QByteArray(member.text).replace("\n", "\n" + indentation);
        }
        return text;
    };
    const QByteArray sites =
        QByteArray(sitesFile)
            .replace("\"spxEnabled\": false\n", "\"spxEnabled\": false" + membersAt(3) + "\n")
            .replace("\n  ]\n}\n", "\n  ]" + membersAt(1) + "\n}\n");
    const QByteArray services =
        QByteArray(servicesFile)
            .replace("\"version\": \"Default\"\n", "\"version\": \"Default\"" + membersAt(2) + "\n");
    test::writeFile(sitesPath(), sites);
    test::writeFile(servicesPath(), services);
    open();

    const Outcome changed = kiv({u"service"_s, u"autostart"_s, u"cache"_s, u"on"_s});
    EXPECT_EQ(changed.status, 0) << changed.text.toStdString();
    EXPECT_EQ(contentOf(servicesPath()).toStdString(),
              QByteArray(services).replace(R"("autoStart": false)", R"("autoStart": true)").toStdString());

    const QTemporaryDir project;
    const Outcome added = kiv({u"site"_s, u"add"_s, project.path(), u"--name"_s, u"shop"_s});
    EXPECT_EQ(added.status, 0) << added.text.toStdString();
    const QByteArray written = contentOf(sitesPath());
    EXPECT_TRUE(written.contains("\"name\": \"shop\"")) << written.toStdString();
    // The edited file is the old one with the new record: every member where it stood.
    const QByteArray blogRecordEnd = "\"spxEnabled\": false" + membersAt(3) + "\n    }";
    EXPECT_TRUE(written.contains(blogRecordEnd)) << written.toStdString();
    EXPECT_TRUE(written.endsWith("\n  ]" + membersAt(1) + "\n}\n")) << written.toStdString();
}

} // namespace
} // namespace kiv
