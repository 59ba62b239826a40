#include "core/routing/LocalRoutingManager.h"

#include <signal.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/GatewayHealthProbe.h"
#include "core/serving/OwnedProcessRecord.h"
#include "core/serving/SitePort.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

Site makeSite(const QString &host, bool https = false)
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = host.section(QLatin1Char('.'), 0, 0);
    site.localHost = host;
    site.port = 8101;
    site.httpsEnabled = https;
    return site;
}

/// A data root, a private temporary folder for the admin folders and a manager on free ports.
struct Fixture
{
    test::TemporaryDataRoot root;
    QTemporaryDir temporary;
    test::ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path()};
    LocalRoutingManager::Context context{
        .root = DataRoot(root.path()),
        .ports = LocalRoutingPorts::make(test::freeLoopbackPort(), test::freeLoopbackPort(),
                                         test::freeLoopbackPort()),
    };

    QStringList adminFolders() const
    {
        return QDir(temporary.path()).entryList({QStringLiteral("kiv-routing-*")}, QDir::Dirs);
    }
};

QString failure(QCoro::Task<> task)
{
    try {
        syncWait(std::move(task));
    } catch (const std::exception &error) {
        return describeError(error);
    }
    return {};
}

TEST(LocalRoutingPorts, FillsAbsentExposedPortsAndChecksTheLoopbackOnes)
{
    const LocalRoutingPorts made = LocalRoutingPorts::make(15'800, 15'443, 15'353);
    EXPECT_EQ(made.exposedHTTP, 15'800);
    EXPECT_EQ(made.exposedHTTPS, 15'443);
    EXPECT_EQ(LocalRoutingPorts::standard(), LocalRoutingPorts::make(15'800, 15'443, 15'353, 80, 443));

    struct Case
    {
        const char *label;
        std::int64_t http;
        std::int64_t https;
        std::uint16_t dns;
        bool valid;
    };
    const Case cases[] = {
        {"standard", 15'800, 15'443, 15'353, true},
        {"http equals https", 15'800, 15'800, 15'353, false},
        {"dns equals http", 15'800, 15'443, 15'800, false},
        {"dns 1023", 15'800, 15'443, 1'023, false},
        {"dns 1024", 15'800, 15'443, 1'024, true},
        {"http 65535", 65'535, 15'443, 15'353, true},
        {"http 65536", 65'536, 15'443, 15'353, false},
        {"http 1023", 1'023, 15'443, 15'353, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(LocalRoutingPorts::make(c.http, c.https, c.dns).areDistinctUnprivileged(), c.valid);
    }
}

TEST(LocalRoutingManager, StartsIdleWithAddressesOnlyOnceLocalDomainsWork)
{
    Fixture fixture;
    LocalRoutingManager manager(fixture.context);
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(manager.isBusy());
    EXPECT_EQ(manager.systemStatus(), LocalRoutingManager::SystemStatus{});
    EXPECT_EQ(manager.systemStatus().helperStatus, QStringLiteral("Not installed"));
    EXPECT_FALSE(manager.lastError());
    EXPECT_EQ(manager.adminAddress(),
              QStringLiteral("unix/") + fixture.root.path() + QStringLiteral("/routing/admin.sock"));
    EXPECT_EQ(manager.logPath(), fixture.root.path() + QStringLiteral("/routing/gateway.log"));
    EXPECT_TRUE(manager.healthName().endsWith(QStringLiteral(".kiv.test")));
    EXPECT_EQ(manager.healthName(), manager.healthName().toLower());

    const Site plain = makeSite(QStringLiteral("blog.test"));
    const Site secured = makeSite(QStringLiteral("shop.test"), true);
    EXPECT_EQ(manager.preferredHostname(plain), QStringLiteral("blog.test"));
    EXPECT_FALSE(manager.displayURL(plain));

    int changes = 0;
    QObject::connect(&manager, &LocalRoutingManager::changed, [&changes] { ++changes; });
    LocalRoutingManager::SystemStatus ready;
    ready.isSystemReady = true;
    manager.setSystemStatus(ready);
    manager.setSystemStatus(ready);
    EXPECT_EQ(changes, 1); // an equal value notifies nobody
    EXPECT_EQ(manager.displayURL(plain), QUrl(QStringLiteral("http://blog.test")));
    EXPECT_EQ(manager.displayURL(secured), QUrl(QStringLiteral("https://shop.test")));
}

TEST(LocalRoutingManager, RefusesPortsThatCollideWithoutTouchingItsState)
{
    Fixture fixture;
    fixture.context.ports.dns = static_cast<std::uint16_t>(fixture.context.ports.http);
    LocalRoutingManager manager(fixture.context);
    int changes = 0;
    QObject::connect(&manager, &LocalRoutingManager::changed, [&changes] { ++changes; });
    EXPECT_EQ(failure(manager.start({}, {})),
              QStringLiteral("Choose three distinct unprivileged routing ports."));
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(manager.lastError());
    EXPECT_FALSE(QFileInfo::exists(fixture.root.filePath(QStringLiteral("routing"))));
}

TEST(LocalRoutingManager, FailedStartsStopAgainAndKeepTheirSentence)
{
    struct Case
    {
        const char *label;
        bool hasCaddy;
        bool occupyHTTP;
        QString message;
    };
    const Case cases[] = {
        {"no caddy", false, false, QStringLiteral("Install Caddy in Settings to enable local routing.")},
        {"HTTP port taken", true, true,
         QStringLiteral("A KIV gateway port is already occupied. The existing process was left untouched.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Fixture fixture;
        fixture.context.findExecutable = [&c](const QString &) -> std::optional<QString> {
            return c.hasCaddy ? std::optional<QString>(QStringLiteral("/bin/false")) : std::nullopt;
        };
        QTcpServer occupant;
        if (c.occupyHTTP) {
            ASSERT_TRUE(
                occupant.listen(QHostAddress::LocalHost, static_cast<quint16>(fixture.context.ports.http)));
        }
        LocalRoutingManager manager(fixture.context);
        EXPECT_EQ(failure(manager.start({makeSite(QStringLiteral("blog.test"))}, {})), c.message);
        EXPECT_EQ(manager.lastError(), c.message);
        EXPECT_FALSE(manager.isBusy());
        EXPECT_FALSE(manager.isRunning());
        EXPECT_TRUE(fixture.adminFolders().isEmpty());
        EXPECT_EQ(occupant.isListening(), c.occupyHTTP);
    }
}

TEST(LocalRoutingManager, UpdateWhileOffDoesNothing)
{
    Fixture fixture;
    LocalRoutingManager manager(fixture.context);
    int changes = 0;
    QObject::connect(&manager, &LocalRoutingManager::changed, [&changes] { ++changes; });
    EXPECT_EQ(failure(manager.update({makeSite(QStringLiteral("blog.test"))}, {})), QString());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(QFileInfo::exists(fixture.root.filePath(QStringLiteral("routing"))));
    EXPECT_EQ(manager.preferredHostname(makeSite(QStringLiteral("blog.test"))), QStringLiteral("blog.test"));
}

QCoro::Task<bool> answer(bool healthy)
{
    co_return healthy;
}

/// A stand-in gateway program: accepts every document, and its "run" does what `runScript` says.
QString fakeGateway(const QString &folder, const QByteArray &runScript)
{
    const QString path = folder + QStringLiteral("/caddy");
    test::writeFile(path, "#!/bin/sh\ncase \"$1\" in\nrun) " + runScript + " ;;\n*) exit 0 ;;\nesac\n", 0755);
    return path;
}

TEST(LocalRoutingManager, AGatewayLeftByAKilledKIVIsStoppedFirst)
{
    Fixture fixture;
    const QString caddy = fakeGateway(fixture.temporary.path(), "exec sleep 60");
    fixture.context.findExecutable = [caddy](const QString &) { return std::optional<QString>(caddy); };
    fixture.context.healthProbe = [](std::int64_t, QString) { return answer(true); };
    // The leftover holds the HTTP port, noted as the gateway by an owner that is gone.
    QProcess owner;
    owner.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(owner.waitForStarted());
    // Another test running beside this one may take a port found free before the leftover binds
    // it; the leftover then exits, and a fresh port is tried.
    QProcess leftover;
    for (int attempt = 0; attempt < 3 && leftover.state() != QProcess::Running; ++attempt) {
        if (attempt > 0) {
            fixture.context.ports.http = test::freeLoopbackPort();
        }
        leftover.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("http.server"),
                        QString::number(fixture.context.ports.http), QStringLiteral("--bind"),
                        QStringLiteral("127.0.0.1")});
        ASSERT_TRUE(leftover.waitForStarted());
        test::waitUntil(
            [&] {
                return leftover.state() != QProcess::Running ||
                       SitePort::acceptsConnections(fixture.context.ports.http);
            },
            std::chrono::seconds(30));
    }
    ASSERT_EQ(leftover.state(), QProcess::Running);
    ASSERT_FALSE(SitePort::isAvailable(fixture.context.ports.http));
    ASSERT_TRUE(OwnedProcessRecord::write(fixture.context.root.gatewayProcesses(),
                                          static_cast<pid_t>(leftover.processId()),
                                          static_cast<pid_t>(owner.processId())));
    owner.kill();
    owner.waitForFinished();

    LocalRoutingManager manager(fixture.context);
    EXPECT_EQ(failure(manager.start({makeSite(QStringLiteral("blog.test"))}, {})), QString());
    EXPECT_TRUE(manager.isRunning());
    EXPECT_TRUE(test::waitUntil([&leftover] { return leftover.state() == QProcess::NotRunning; }));
    const std::optional<std::int32_t> gateway = manager.gatewayProcessId();
    ASSERT_TRUE(gateway.has_value());
    EXPECT_TRUE(
        QFileInfo::exists(fixture.context.root.gatewayProcesses() + QStringLiteral("/%1").arg(*gateway)))
        << "the new gateway is noted in turn";
    syncWait(manager.stop());
}

TEST(LocalRoutingManager, EndsAStartWhoseGatewayNeverAnswersOrExits)
{
    struct Case
    {
        const char *label;
        QByteArray runScript;
        QString message;
    };
    const Case cases[] = {
        {"exits at once", "echo 'cannot bind'; exit 3",
         QStringLiteral("KIV’s gateway could not start. cannot bind\n")},
        {"never answers", "exec sleep 60", QStringLiteral("KIV’s gateway did not become ready.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Fixture fixture;
        const QString caddy = fakeGateway(fixture.temporary.path(), c.runScript);
        fixture.context.findExecutable = [caddy](const QString &) { return std::optional<QString>(caddy); };
        fixture.context.healthProbe = [](std::int64_t, QString) { return answer(false); };
        LocalRoutingManager manager(fixture.context);
        EXPECT_EQ(failure(manager.start({makeSite(QStringLiteral("blog.test"))}, {})), c.message);
        EXPECT_EQ(manager.lastError(), c.message);
        EXPECT_FALSE(manager.isRunning());
        EXPECT_FALSE(manager.isBusy());
        EXPECT_FALSE(manager.gatewayProcessId());
        EXPECT_TRUE(fixture.adminFolders().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(fixture.root.filePath(QStringLiteral("routing/gateway.json"))));
    }
}

/// Stops routing and then notes whether the gateway process `pid` still exists.
QCoro::Task<> stopAndLook(LocalRoutingManager *manager, std::int32_t pid, bool *stillRunning)
{
    co_await manager->stop();
    *stillRunning = ::kill(pid, 0) == 0;
}

TEST(LocalRoutingManager, AStopDuringTheReadinessCheckCancelsTheStart)
{
    Fixture fixture;
    const QString caddy = fakeGateway(fixture.temporary.path(), "exec sleep 60");
    fixture.context.findExecutable = [caddy](const QString &) { return std::optional<QString>(caddy); };
    LocalRoutingManager *target = nullptr;
    int probes = 0;
    std::optional<QCoro::Task<>> stopping;
    bool stillRunning = true;
    fixture.context.healthProbe = [&target, &probes, &stopping, &stillRunning](std::int64_t, QString) {
        if (++probes == 3) {
            stopping.emplace(stopAndLook(target, target->gatewayProcessId().value_or(0), &stillRunning));
        }
        return answer(false);
    };
    LocalRoutingManager manager(fixture.context);
    target = &manager;
    bool cancelled = false;
    try {
        syncWait(manager.start({}, {}));
    } catch (const CancellationError &) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(probes, 3);
    EXPECT_FALSE(manager.lastError());
    EXPECT_FALSE(manager.isBusy());
    EXPECT_FALSE(manager.gatewayProcessId());
    ASSERT_TRUE(stopping);
    syncWait(std::move(*stopping));
    EXPECT_FALSE(stillRunning) << "the stop returned before the gateway was gone";
    EXPECT_TRUE(fixture.adminFolders().isEmpty());
}

TEST(LocalRoutingManager, RecordsAReloadThatFinishesAfterTheCallerCancelled)
{
    Fixture fixture;
    const QString began = fixture.temporary.filePath(QStringLiteral("reloading"));
    const QString marker = fixture.temporary.filePath(QStringLiteral("reloaded"));
    const QString caddy =
        fakeGateway(fixture.temporary.path(), "exec sleep 60 ;;\nreload) touch '" + began.toUtf8() +
                                                  "'; sleep 0.5; touch '" + marker.toUtf8() + "'");
    fixture.context.findExecutable = [caddy](const QString &) { return std::optional<QString>(caddy); };
    fixture.context.healthProbe = [](std::int64_t, QString) { return answer(true); };
    LocalRoutingManager manager(fixture.context);
    Site site = makeSite(QStringLiteral("old.test"));
    syncWait(manager.start({site}, {site.id}));
    ASSERT_TRUE(manager.isRunning());

    const Site renamed = [site]() mutable {
        site.localHost = QStringLiteral("new.test");
        return site;
    }();
    // The caller gives up while the gateway is taking the new document.
    CancellationToken cancel;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&began, cancel] {
        if (QFileInfo::exists(began)) {
            cancel.cancel();
        }
    });
    watch.start(5);
    EXPECT_EQ(failure(manager.update({renamed}, {renamed.id}, cancel)), QString());
    EXPECT_TRUE(QFileInfo::exists(marker));
    EXPECT_FALSE(manager.lastError());
    EXPECT_EQ(manager.preferredHostname(site), QStringLiteral("new.test"));
    QFile document(fixture.root.filePath(QStringLiteral("routing/gateway.json")));
    ASSERT_TRUE(document.open(QIODevice::ReadOnly));
    EXPECT_TRUE(document.readAll().contains("new.test"));
    EXPECT_TRUE(QDir(fixture.root.filePath(QStringLiteral("routing")))
                    .entryList({QStringLiteral("gateway-*.json")})
                    .isEmpty());
    syncWait(manager.stop());
}

TEST(LocalRoutingManager, RunsConcurrentUpdatesOneAfterTheOtherAndMergesFollowedChanges)
{
    Fixture fixture;
    const QString reloads = fixture.temporary.filePath(QStringLiteral("reloads"));
    const QString caddy =
        fakeGateway(fixture.temporary.path(),
                    "exec sleep 60 ;;\nreload) sleep 0.2; echo \"$5\" >> '" + reloads.toUtf8() + "'");
    fixture.context.findExecutable = [caddy](const QString &) { return std::optional<QString>(caddy); };
    fixture.context.healthProbe = [](std::int64_t, QString) { return answer(true); };
    LocalRoutingManager manager(fixture.context);
    const Site blog = makeSite(QStringLiteral("blog.test"));
    const Site shop = makeSite(QStringLiteral("shop.test"));
    syncWait(manager.start({blog}, {}));
    const auto reloadCount = [&reloads] {
        QFile file(reloads);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    };

    QCoro::Task<> first = manager.update({blog}, {blog.id});
    QCoro::Task<> second = manager.update({blog, shop}, {blog.id, shop.id});
    syncWait(std::move(first));
    syncWait(std::move(second));
    EXPECT_EQ(reloadCount(), 2);
    EXPECT_FALSE(manager.isBusy());

    // The first change starts an update at once; the two that arrive meanwhile make one more.
    manager.followSites({blog}, {});
    manager.followSites({blog, shop}, {blog.id});
    manager.followSites({blog, shop}, {shop.id});
    ASSERT_TRUE(test::waitUntil([&] { return reloadCount() == 4 && !manager.isBusy(); }));
    QFile document(fixture.root.filePath(QStringLiteral("routing/gateway.json")));
    ASSERT_TRUE(document.open(QIODevice::ReadOnly));
    // The names the gateway relays to a site: a stopped site's names only hear it is not running.
    std::set<std::string> relayed;
    const nlohmann::json applied = nlohmann::json::parse(document.readAll().toStdString());
    for (const nlohmann::json &route : applied["apps"]["http"]["servers"]["http"]["routes"]) {
        if (route["handle"][0]["handler"] == "reverse_proxy") {
            for (const nlohmann::json &host : route["match"][0]["host"]) {
                relayed.insert(host.get<std::string>());
            }
        }
    }
    EXPECT_EQ(relayed, std::set<std::string>{"shop.test"}) << "the last change routes only shop.test";
    syncWait(manager.stop());
    EXPECT_EQ(reloadCount(), 4);
}

TEST(LocalRoutingManager, AStatusRefreshStillReadingWhenTheManagerGoesEndsWithIt)
{
    // A page starts a refresh it never awaits; the window and the model close while systemctl
    // has not answered yet. The refresh must end with the manager, not resume into it later.
    Fixture fixture;
    test::RoutingHelperStandIn helper;
    helper.holdShow();
    auto manager = std::make_unique<LocalRoutingManager>(helper.context(fixture.context.root));
    QCoro::Task<> refresh = manager->refreshSystemStatus();
    ASSERT_TRUE(test::waitUntil([&helper] { return helper.callLog().contains(QStringLiteral("show")); }));

    manager.reset();
    helper.releaseShow();
    ASSERT_TRUE(test::waitUntil([&refresh] { return refresh.isReady(); }));
    // Nothing more was read for the manager that is gone.
    EXPECT_EQ(helper.callLog().count(QStringLiteral("show")), 1) << helper.callLog().toStdString();
}

/// Answers every connection on a loopback port with one fixed HTTP answer.
class FixedAnswer
{
public:
    explicit FixedAnswer(QByteArray answer)
    {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this, answer] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
                    socket->readAll();
                    if (!answer.isEmpty()) {
                        socket->write(answer);
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

QByteArray answer(const QByteArray &status, const QByteArray &body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(GatewayHealthProbe, AcceptsOnlyTheExactTokenWithStatus200)
{
    const QString token = QStringLiteral("0F3C2A1E-7B7D-4D8B-9C59-2B1F0E6A5D44");
    struct Case
    {
        const char *label;
        QByteArray answer;
        bool healthy;
    };
    const Case cases[] = {
        {"the token", answer("200 OK", token.toUtf8()), true},
        {"lower-case token", answer("200 OK", token.toLower().toUtf8()), false},
        {"token and a line end", answer("200 OK", token.toUtf8() + "\n"), false},
        {"another body", answer("200 OK", "ok"), false},
        {"token with status 404", answer("404 Not Found", token.toUtf8()), false},
        {"not UTF-8", answer("200 OK", "\xff\xfe"), false},
        {"never answers", QByteArray(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FixedAnswer server(c.answer);
        EXPECT_EQ(syncWait(GatewayHealthProbe::probe(server.port(), token)), c.healthy);
    }
    // A redirect to a server that does answer with the token is not followed.
    FixedAnswer elsewhere(answer("200 OK", token.toUtf8()));
    FixedAnswer redirecting(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + QByteArray::number(elsewhere.port()) +
        "/__kiv/health\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(syncWait(GatewayHealthProbe::probe(elsewhere.port(), token)));
    EXPECT_FALSE(syncWait(GatewayHealthProbe::probe(redirecting.port(), token)));
    // Nothing listening is a plain "no", well within the probe's half second.
    EXPECT_FALSE(syncWait(GatewayHealthProbe::probe(test::freeLoopbackPort(), token)));
}

} // namespace
} // namespace kiv
