// Local routing run for real: the shared gateway (Debian's caddy) in front of two sites on their
// own loopback ports, the DNS server answering for the site names, a certificate from a test
// authority, and the admin endpoint on its private socket.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/routing/LocalRoutingContext.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "package-kit/TestCertificateAuthority.h"
#include "support/EventWait.h"
#include "support/ListeningUnixSocket.h"
#include "support/NetworkProbes.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using test::dig;
using test::fetch;
using test::Fetched;
using test::ProgramRun;
using test::runProgram;

/// TCP ports the process listens on, from `ss`.
std::set<int> listeningPorts(std::int32_t pid)
{
    std::set<int> ports;
    const ProgramRun run = runProgram(QStringLiteral("ss"), {QStringLiteral("-ltnpH")});
    for (const QString &line : run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QStringLiteral("pid=%1,").arg(pid))) {
            const QString local = line.simplified().section(QLatin1Char(' '), 3, 3);
            ports.insert(local.section(QLatin1Char(':'), -1).toInt());
        }
    }
    return ports;
}

Site makeSite(const QString &host, std::int64_t port, bool https = false)
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = host.section(QLatin1Char('.'), 0, 0);
    site.localHost = host;
    site.port = port;
    site.httpsEnabled = https;
    return site;
}

QCoro::Task<> issueCertificate(std::shared_ptr<test::TestCertificateAuthority> authority, QString certificate,
                               QString key, std::shared_ptr<int> issued, std::set<QString> hosts)
{
    const test::TestCertificateAuthority::Issued made =
        authority->issueServerCertificate(QStringList(hosts.begin(), hosts.end()));
    FileCommit::writeAtomically(certificate, made.certificate.toPem(), 0644);
    FileCommit::writeAtomically(key, made.key.toPem(), 0600);
    ++*issued;
    co_return;
}

/// One site served by the built-in static server, answering with its own name.
struct Backend
{
    explicit Backend(const QString &name)
        : port(test::freeLoopbackPort())
    {
        test::writeFile(folder.filePath(QStringLiteral("index.html")), name.toUtf8());
        server = std::make_unique<SiteStaticServer>(
            folder.path(), port, false, ResponseHeaders{}, false,
            std::make_shared<SiteAcceptedHosts>(QStringList{
                name + QStringLiteral(".test"), QStringLiteral("m.") + name + QStringLiteral(".test")}));
        server->start();
    }
    QTemporaryDir folder;
    quint16 port;
    std::unique_ptr<SiteStaticServer> server;
};

class LocalRoutingGateway : public ::testing::Test
{
protected:
    LocalRoutingGateway()
    {
        test::writeFile(authorityFile.filePath(QStringLiteral("ca.pem")), authority->certificate().toPem());
        LocalRoutingManager::Context context{
            .root = DataRoot(root.path()),
            .ports = LocalRoutingPorts::make(test::freeLoopbackPort(), test::freeLoopbackPort(),
                                             test::freeLoopbackPort()),
        };
        context.prepareCertificate = [authority = authority, issued = issued, root = context.root](
                                         std::set<QString> hosts, std::function<bool()>, CancellationToken) {
            return issueCertificate(authority, root.file(QStringLiteral("routing/certificate.pem")),
                                    root.file(QStringLiteral("routing/key.pem")), issued, std::move(hosts));
        };
        manager = std::make_unique<LocalRoutingManager>(context);
        manager->setOnUnexpectedExit([this](std::int32_t status) { exits.push_back(status); });
    }
    ~LocalRoutingGateway() override { syncWait(manager->stop()); }

    QString url(const QString &scheme, const QString &host, const QString &path = QStringLiteral("/")) const
    {
        const std::int64_t port = scheme == QLatin1String("https") ? ports().https : ports().http;
        return scheme + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(port) + path;
    }
    QString resolve(const QString &scheme, const QString &host) const
    {
        return host + QLatin1Char(':') +
               QString::number(scheme == QLatin1String("https") ? ports().https : ports().http);
    }
    Fetched get(const QString &scheme, const QString &host, const QString &path = QStringLiteral("/")) const
    {
        return fetch(url(scheme, host, path), resolve(scheme, host),
                     authorityFile.filePath(QStringLiteral("ca.pem")));
    }
    const LocalRoutingPorts &ports() const { return manager->ports(); }
    QString adminFolder() const { return manager->adminAddress().mid(5).section(QLatin1Char('/'), 0, -2); }
    QString documentText() const
    {
        QFile file(root.filePath(QStringLiteral("routing/gateway.json")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QStringList candidates() const
    {
        return QDir(root.filePath(QStringLiteral("routing"))).entryList({QStringLiteral("gateway-*.json")});
    }

    test::TemporaryDataRoot root;
    QTemporaryDir authorityFile;
    std::shared_ptr<test::TestCertificateAuthority> authority =
        std::make_shared<test::TestCertificateAuthority>();
    std::shared_ptr<int> issued = std::make_shared<int>(0);
    std::vector<std::int32_t> exits;
    std::unique_ptr<LocalRoutingManager> manager;
    Backend blogSite{QStringLiteral("blog")};
    Backend shopSite{QStringLiteral("shop")};
};

TEST_F(LocalRoutingGateway, RoutesByHostOverHTTPAndHTTPSAndAnswersHealthAndStoppedSites)
{
    Site blog = makeSite(QStringLiteral("blog.test"), blogSite.port);
    blog.aliases = {QStringLiteral("m.blog.test")};
    const Site shop = makeSite(QStringLiteral("shop.test"), shopSite.port, true);
    const Site stopped = makeSite(QStringLiteral("gone.test"), test::freeLoopbackPort());
    syncWait(manager->start({blog, shop, stopped}, {blog.id, shop.id}));
    ASSERT_TRUE(manager->isRunning());
    EXPECT_FALSE(manager->isBusy());
    EXPECT_FALSE(manager->lastError());
    EXPECT_EQ(*issued, 1);

    struct Case
    {
        const char *label;
        QString scheme;
        QString host;
        QString status;
        QString body;
    };
    const Case cases[] = {
        {"plain site", QStringLiteral("http"), QStringLiteral("blog.test"), QStringLiteral("200"),
         QStringLiteral("blog")},
        {"plain site's alias", QStringLiteral("http"), QStringLiteral("m.blog.test"), QStringLiteral("200"),
         QStringLiteral("blog")},
        {"HTTPS site", QStringLiteral("https"), QStringLiteral("shop.test"), QStringLiteral("200"),
         QStringLiteral("shop")},
        {"stopped site", QStringLiteral("http"), QStringLiteral("gone.test"), QStringLiteral("404"),
         QStringLiteral("This site is not running in KIV.")},
        {"plain site over HTTPS",
         QStringLiteral("https"),
         QStringLiteral("blog.test"),
         QStringLiteral("000"),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Fetched answer = get(c.scheme, c.host);
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
    const Fetched redirect =
        get(QStringLiteral("http"), QStringLiteral("shop.test"), QStringLiteral("/cart?id=7"));
    EXPECT_EQ(redirect.status, QStringLiteral("308"));
    EXPECT_EQ(redirect.location, QStringLiteral("https://shop.test:%1/cart?id=7").arg(ports().https));

    // The health route answers the token of this run, for loopback names only.
    EXPECT_TRUE(syncWait(manager->probe(ports().http)));
    const Fetched health =
        get(QStringLiteral("http"), QStringLiteral("127.0.0.1"), QStringLiteral("/__kiv/health"));
    EXPECT_EQ(health.status, QStringLiteral("200"));
    EXPECT_EQ(health.body.toLower() + QStringLiteral(".kiv.test"), manager->healthName());
    EXPECT_EQ(
        get(QStringLiteral("http"), QStringLiteral("blog.test"), QStringLiteral("/__kiv/health")).status,
        QStringLiteral("404"));

    EXPECT_EQ(dig(ports().dns, QStringLiteral("BLOG.test")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dig(ports().dns, QStringLiteral("gone.test")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dig(ports().dns, manager->healthName()), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dig(ports().dns, QStringLiteral("unknown.test")), QStringLiteral("NXDOMAIN"));
}

TEST_F(LocalRoutingGateway, KeepsItsAdminEndpointOnAPrivateSocketOnly)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), blogSite.port);
    syncWait(manager->start({blog}, {blog.id}));
    ASSERT_TRUE(manager->isRunning());

    const QString folder = adminFolder();
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/admin.sock")).exists());
    // The admin endpoint accepts no Host header on its socket; HTTP/1.0 lets curl send none.
    const ProgramRun config =
        runProgram(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("--http1.0"), QStringLiteral("-H"),
                    QStringLiteral("Host:"), QStringLiteral("--unix-socket"),
                    folder + QStringLiteral("/admin.sock"), QStringLiteral("http://localhost/config/admin")});
    EXPECT_TRUE(config.output.contains(QStringLiteral("admin.sock"))) << config.output.toStdString();
    if (test::isRoot()) {
        // Another user cannot reach the socket inside the private folder.
        const ProgramRun other =
            runProgram(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), QStringLiteral("curl"), QStringLiteral("-sS"),
                        QStringLiteral("--http1.0"), QStringLiteral("-H"), QStringLiteral("Host:"),
                        QStringLiteral("--unix-socket"), folder + QStringLiteral("/admin.sock"),
                        QStringLiteral("http://localhost/config/admin")});
        EXPECT_NE(other.exitCode, 0);
        EXPECT_FALSE(other.output.contains(QStringLiteral("admin.sock")));
    }

    // Nothing but the two gateway ports is open over TCP: no admin endpoint on 2019 or elsewhere,
    // by the gateway's process or any below it (the gateway runs under its keeper).
    const std::optional<std::int32_t> pid = manager->gatewayProcessId();
    ASSERT_TRUE(pid);
    std::set<int> listening = listeningPorts(*pid);
    for (const OwnedCommandChildren::Identity &below : OwnedCommandChildren::snapshot(*pid)) {
        listening.merge(listeningPorts(below.pid));
    }
    EXPECT_EQ(listening, (std::set<int>{int(ports().http)}));
    const ProgramRun overTcp = runProgram(
        QStringLiteral("curl"),
        {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("5"),
         QStringLiteral("--noproxy"), QStringLiteral("*"), QStringLiteral("http://127.0.0.1:2019/config/")});
    EXPECT_FALSE(overTcp.output.contains(folder)) << "the admin API answered over TCP";

    syncWait(manager->stop());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(exits.empty());
}

TEST_F(LocalRoutingGateway, UpdatesTheRunningGatewayAndKeepsTheOldDocumentWhenCaddyRefuses)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), blogSite.port);
    const Site shop = makeSite(QStringLiteral("shop.test"), shopSite.port);
    syncWait(manager->start({blog, shop}, {blog.id}));
    const std::optional<std::int32_t> pid = manager->gatewayProcessId();
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("shop.test")).status, QStringLiteral("404"));

    // A start while routing runs is an update: same process, token and admin folder.
    const QString healthName = manager->healthName();
    const QString folder = adminFolder();
    syncWait(manager->start({blog, shop}, {blog.id, shop.id}));
    EXPECT_EQ(manager->gatewayProcessId(), pid);
    EXPECT_EQ(manager->healthName(), healthName);
    EXPECT_EQ(adminFolder(), folder);
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("shop.test")).body, QStringLiteral("shop"));
    EXPECT_TRUE(candidates().isEmpty());
    const QString applied = documentText();
    EXPECT_TRUE(applied.contains(QStringLiteral("127.0.0.1:%1").arg(shopSite.port)));

    // An imported certificate whose files are missing: caddy refuses the document.
    Site imported = makeSite(QStringLiteral("new.test"), test::freeLoopbackPort(), true);
    imported.certificateSource = SiteCertificateSource::custom;
    QString error;
    try {
        syncWait(manager->update({blog, shop, imported}, {blog.id, shop.id, imported.id}));
    } catch (const KIVError &refused) {
        error = refused.message();
    }
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(manager->lastError(), error);
    EXPECT_TRUE(manager->isRunning());
    EXPECT_FALSE(manager->isBusy());
    EXPECT_EQ(documentText(), applied);
    EXPECT_TRUE(candidates().isEmpty());
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("shop.test")).body, QStringLiteral("shop"));
    EXPECT_EQ(dig(ports().dns, QStringLiteral("new.test")), QStringLiteral("NXDOMAIN"));

    // The next good update clears the error.
    syncWait(manager->update({blog, shop}, {blog.id}));
    EXPECT_FALSE(manager->lastError());
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("shop.test")).status, QStringLiteral("404"));
}

TEST_F(LocalRoutingGateway, ServesACertificateRewrittenAtTheSamePath)
{
    const Site shop = makeSite(QStringLiteral("shop.test"), shopSite.port, true);
    syncWait(manager->start({shop}, {shop.id}));
    const QString certificate = root.filePath(QStringLiteral("routing/certificate.pem"));
    const auto servedSerial = [this] {
        const ProgramRun run = runProgram(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral(
                 "openssl s_client -connect 127.0.0.1:%1 -servername shop.test </dev/null 2>/dev/null"
                 " | openssl x509 -noout -serial")
                 .arg(ports().https)});
        return run.output.trimmed();
    };
    const QString first = servedSerial();
    EXPECT_TRUE(first.startsWith(QStringLiteral("serial=")));

    // The same names give the same document; only the certificate file is new.
    const QString before = documentText();
    syncWait(manager->update({shop}, {shop.id}));
    EXPECT_EQ(documentText(), before);
    EXPECT_EQ(*issued, 2);
    EXPECT_NE(servedSerial(), first);
}

TEST_F(LocalRoutingGateway, RecordsAKilledGatewayAndStartsAgainOnTheNextSiteChange)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), blogSite.port);
    syncWait(manager->start({blog}, {blog.id}));
    const std::optional<std::int32_t> pid = manager->gatewayProcessId();
    ASSERT_TRUE(pid);
    const QString oldAdminFolder = adminFolder();

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(test::waitUntil([this] { return !manager->isRunning(); }));
    EXPECT_EQ(manager->lastError(),
              QStringLiteral("KIV’s gateway exited with status 9. Open its routing log for details."));
    EXPECT_EQ(exits, std::vector<std::int32_t>{9});
    EXPECT_FALSE(manager->isSystemReady());
    EXPECT_EQ(dig(ports().dns, QStringLiteral("blog.test")), QStringLiteral("no answer"));

    manager->followSites({blog}, {blog.id});
    ASSERT_TRUE(test::waitUntil([this] { return manager->isRunning() && !manager->isBusy(); }));
    EXPECT_NE(manager->gatewayProcessId(), pid);
    EXPECT_FALSE(manager->lastError());
    EXPECT_FALSE(QFileInfo::exists(oldAdminFolder));
    EXPECT_EQ(get(QStringLiteral("http"), QStringLiteral("blog.test")).body, QStringLiteral("blog"));
    EXPECT_EQ(dig(ports().dns, QStringLiteral("blog.test")), QStringLiteral("127.0.0.1"));

    syncWait(manager->stop());
    EXPECT_EQ(exits.size(), 1u);
    EXPECT_FALSE(manager->lastError());
}

/// The manager as the app builds it, with the routing helper behind a stand-in.
class LocalRoutingAsWired : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("caddy")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("mkcert")).isEmpty()) {
            GTEST_SKIP() << "caddy and mkcert are needed";
        }
        manager = std::make_unique<LocalRoutingManager>(helper.context(DataRoot(root.path())));
    }
    void TearDown() override
    {
        if (manager) {
            syncWait(manager->stop());
        }
    }

    QString resolver() const { return helper.resolver(); }
    void enableHelper() { helper.enable(); }

    Fetched get(const QString &scheme, const QString &host) const
    {
        const std::int64_t port =
            scheme == QLatin1String("https") ? manager->ports().https : manager->ports().http;
        const QString hostAndPort = host + QLatin1Char(':') + QString::number(port);
        return fetch(scheme + QStringLiteral("://") + hostAndPort + QLatin1Char('/'), hostAndPort,
                     root.filePath(QStringLiteral("certificates/authority/rootCA.pem")));
    }

    test::TemporaryDataRoot root;
    test::RoutingHelperStandIn helper;
    std::unique_ptr<LocalRoutingManager> manager;
    Backend blogSite{QStringLiteral("blog")};
    Backend shopSite{QStringLiteral("shop")};
};

TEST_F(LocalRoutingAsWired, ServesTheLocalAuthoritysCertificateAndReportsTheHelperEndToEnd)
{
    const Site blog = makeSite(QStringLiteral("blog.test"), blogSite.port, true);
    syncWait(manager->start({blog}, {blog.id}));
    ASSERT_TRUE(manager->isRunning()) << manager->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(manager->certificateHosts(), (std::set<QString>{QStringLiteral("blog.test")}));
    EXPECT_EQ(get(QStringLiteral("https"), QStringLiteral("blog.test")).body, QStringLiteral("blog"));
    // The start refreshed the status: no helper yet, so local domains do not work.
    EXPECT_EQ(manager->systemStatus().helperStatus, QStringLiteral("Not installed"));
    EXPECT_FALSE(manager->isSystemReady());
    EXPECT_FALSE(manager->displayURL(blog));

    enableHelper();
    syncWait(manager->refreshSystemStatus());
    EXPECT_EQ(manager->systemStatus().helperStatus, QStringLiteral("Enabled"));
    EXPECT_TRUE(manager->isSystemReady())
        << "the gateway and the DNS server answered through the helper's ports";
    EXPECT_EQ(manager->displayURL(blog), QUrl(QStringLiteral("https://blog.test")));

    // A new name makes a new certificate for the whole set.
    const Site shop = makeSite(QStringLiteral("shop.test"), shopSite.port, true);
    syncWait(manager->update({blog, shop}, {blog.id, shop.id}));
    EXPECT_EQ(manager->certificateHosts(),
              (std::set<QString>{QStringLiteral("blog.test"), QStringLiteral("shop.test")}));
    EXPECT_EQ(get(QStringLiteral("https"), QStringLiteral("shop.test")).body, QStringLiteral("shop"));
    EXPECT_EQ(get(QStringLiteral("https"), QStringLiteral("blog.test")).body, QStringLiteral("blog"));

    // The helper's resolver record went missing: local domains no longer work and a repair applies.
    QFile::remove(resolver());
    syncWait(manager->refreshSystemStatus());
    EXPECT_FALSE(manager->isSystemReady());
    EXPECT_TRUE(manager->systemStatus().needsHelperRepair);
    EXPECT_EQ(manager->systemStatus().systemNotice, LocalRoutingSystem::repairNotice);
}

TEST_F(LocalRoutingAsWired, RecordsAFailedAutomaticRepairOfAStaleHelper)
{
    enableHelper();
    helper.setState("Id=x.socket\nLoadState=loaded\nUnitFileState=enabled\n\n"
                    "Id=kiv-routing-helper.service\nActiveState=failed\nResult=exit-code\n"
                    "ExecMainStatus=203\n");
    syncWait(manager->refreshSystemStatus());
    ASSERT_TRUE(manager->systemStatus().helperEnabled);

    // The repair takes the stale registration away but may not register again: the helper
    // relays only to the standard ports, which this manager does not use.
    EXPECT_FALSE(syncWait(manager->repairFailedHelperRegistrationIfNeeded(true)));
    EXPECT_EQ(manager->lastError(), QStringLiteral("KIV could not repair its local-domain helper. The system "
                                                   "helper requires KIV’s standard routing ports."));
    EXPECT_FALSE(manager->isHelperRepairInProgress());
    EXPECT_EQ(manager->systemStatus().helperStatus, QStringLiteral("Not installed"));
    EXPECT_FALSE(syncWait(manager->repairFailedHelperRegistrationIfNeeded(true))) << "checked once only";
}

/// The real routing helper in front of the manager, started the way systemd starts it but by
/// `systemd-socket-activate` on ports of the test's choosing, in front of a PHP site that the
/// site manager serves through PHP-FPM. The helper relays to KIV's standard gateway and DNS
/// ports only, so the manager runs on those. It sees a private, empty /run, so it reaches no
/// systemd-resolved and changes no resolver setting of this machine.
class LocalRoutingThroughTheHelper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program :
             {"caddy", "mkcert", "php8.2", "curl", "dig", "systemd-socket-activate", "unshare"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                GTEST_SKIP() << program << " is needed";
            }
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root only";
        }
        test::letSiteAccountsPass(root.path());
        SiteManager::Context context{.root = DataRoot(root.path()), .serving = SiteServingRules::standard()};
        context.php = PHPSiteSupport::make({});
        sites = std::make_unique<SiteManager>(context);
        manager = std::make_unique<LocalRoutingManager>(
            routingHelper.context(DataRoot(root.path()), LocalRoutingPorts::standard()));
    }
    void TearDown() override
    {
        if (helper.state() != QProcess::NotRunning) {
            helper.terminate();
            helper.waitForFinished(10'000);
        }
        if (manager) {
            syncWait(manager->stop());
        }
        if (sites) {
            sites->stopAll();
            syncWait(SiteManager::waitForProcessCleanup());
        }
    }

    /// The helper with its four named sockets: systemd-socket-activate makes one kind of socket
    /// per run, so the datagram socket comes from an outer run whose descriptor the inner one
    /// passes on. Each run waits for traffic on its sockets before it starts the next program.
    void startHelper()
    {
        const QString inner =
            QStringLiteral("exec systemd-socket-activate -d -l 127.0.0.1:%1 --fdname=DNSUDP "
                           "systemd-socket-activate -l 127.0.0.1:%2 -l 127.0.0.1:%3 -l 127.0.0.1:%1 "
                           "--fdname=DNSUDP:HTTP:HTTPS:DNSTCP -E KIV_ROUTING_UID=0 '%4' --systemd")
                .arg(dnsPort)
                .arg(httpPort)
                .arg(httpsPort)
                .arg(QString::fromUtf8(KIV_ROUTING_HELPER_PROGRAM));
        helper.setProcessChannelMode(QProcess::MergedChannels);
        helper.start(QStringLiteral("unshare"),
                     {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                      QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount -t tmpfs tmpfs /run && ") + inner});
        ASSERT_TRUE(helper.waitForStarted(10'000));
        ASSERT_TRUE(test::waitUntil([&] { return helper.readAllStandardOutput().contains("Listening on"); }));
        // A stray datagram wakes the outer run, whose socket then wakes the inner one at once:
        // the helper starts and finds the datagram still waiting (it is no DNS query and is dropped).
        QUdpSocket wake;
        wake.writeDatagram("wake", QHostAddress::LocalHost, dnsPort);
    }

    test::TemporaryDataRoot root;
    test::RoutingHelperStandIn routingHelper;
    std::unique_ptr<SiteManager> sites;
    std::unique_ptr<LocalRoutingManager> manager;
    QProcess helper;
    quint16 httpPort = test::freeLoopbackPort();
    quint16 httpsPort = test::freeLoopbackPort();
    quint16 dnsPort = test::freeLoopbackPort();
};

TEST_F(LocalRoutingThroughTheHelper,
       APHPSitesTestNameAnswersOverHTTPSThroughTheHelperTheDNSServerAndTheGateway)
{
    const QString project = root.filePath(QStringLiteral("projects/blog"));
    test::writeFile(project + QStringLiteral("/index.php"),
                    "<?php echo 'blog through PHP ' . PHP_MAJOR_VERSION;");
    Site site = sites->link(project);
    site.port = test::freeLoopbackPort();
    syncWait(sites->updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    syncWait(sites->start(site, options));

    Site routed = site;
    routed.httpsEnabled = true; // the gateway terminates HTTPS with a certificate of the local authority
    syncWait(manager->start({routed}, {routed.id}));
    ASSERT_TRUE(manager->isRunning()) << manager->lastError().value_or(QString()).toStdString();
    startHelper();

    const QString name = manager->preferredHostname(routed);
    EXPECT_EQ(name, QStringLiteral("blog.test"));
    EXPECT_EQ(dig(dnsPort, name), QStringLiteral("127.0.0.1")) << "the DNS server through the helper";
    const QString hostAndPort = name + QLatin1Char(':') + QString::number(httpsPort);
    const Fetched page = fetch(QStringLiteral("https://") + hostAndPort + QLatin1Char('/'), hostAndPort,
                               root.filePath(QStringLiteral("certificates/authority/rootCA.pem")));
    EXPECT_EQ(page.body, QStringLiteral("blog through PHP 8")) << page.status.toStdString();
    EXPECT_EQ(helper.state(), QProcess::Running) << helper.readAll().toStdString();
}

} // namespace
} // namespace kiv
