// Sites started for real through the site manager: a proxy site behind caddy, a static site over
// HTTPS with a certificate of the local authority, and a Vite project through npm and Node.js.
#include "core/sites/SiteManager.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include "DebianXdebug.h"
#include "ViteProjectFixture.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProjectAccount.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SitePort.h"
#include "core/serving/SiteServerAccount.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// The process whose command line mentions `text`, such as a site's own configuration file.
std::optional<pid_t> processMentioning(const QString &text)
{
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QString folder = entries.next();
        bool numeric = false;
        const pid_t pid = QFileInfo(folder).fileName().toInt(&numeric);
        QFile commandLine(folder + QStringLiteral("/cmdline"));
        if (numeric && commandLine.open(QIODevice::ReadOnly) &&
            commandLine.readAll().contains(text.toUtf8())) {
            return pid;
        }
    }
    return std::nullopt;
}

class SiteServingTest : public ::testing::Test
{
protected:
    SiteServingTest()
        : m_manager(SiteManager::Context{.root = DataRoot(m_root.filePath(QStringLiteral("root"))),
                                         .serving = SiteServingRules::standard()})
    {
        test::letSiteAccountsPass(m_root.path());
    }
    void TearDown() override
    {
        m_manager.stopAll();
        syncWait(SiteManager::waitForProcessCleanup());
    }

    QString project(const QString &name) const { return m_root.filePath(QStringLiteral("projects/") + name); }

    Site onFreePort(Site site)
    {
        site.port = test::freeLoopbackPort();
        syncWait(m_manager.updateInBackground(site));
        return site;
    }

    QTemporaryDir m_root;
    SiteManager m_manager;
};

TEST_F(SiteServingTest, ProxySiteReachesItsUpstreamAndFailsWhenItsGatewayDies)
{
    test::writeFile(project(QStringLiteral("upstream/index.html")), "from upstream");
    const quint16 upstreamPort = test::freeLoopbackPort();
    SiteStaticServer upstream(project(QStringLiteral("upstream")), upstreamPort, false, {}, false,
                              std::make_shared<SiteAcceptedHosts>(QStringList()));
    upstream.start();
    Site site =
        m_manager.linkProxy(QStringLiteral("api"), QStringLiteral("http://127.0.0.1:%1").arg(upstreamPort));
    site = onFreePort(site);

    syncWait(m_manager.start(site));
    EXPECT_EQ(test::httpRequest(static_cast<quint16>(site.port), "/").body, QByteArray("from upstream"));

    const std::optional<pid_t> gateway =
        processMentioning(m_manager.root().siteFolder(site.id) + "/proxy.json");
    ASSERT_TRUE(gateway.has_value());
    ::kill(*gateway, SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return m_manager.state(site).phase() == SiteState::Phase::failed; }));
    EXPECT_TRUE(m_manager.state(site).error()->startsWith(QStringLiteral("The site server exited (9).")))
        << m_manager.state(site).error()->toStdString();
}

TEST_F(SiteServingTest, StaticSiteAnswersOverHTTPSWithACertificateOfTheLocalAuthority)
{
    // A fresh data root, and one where a full disk left the authority half made: its key and an
    // empty certificate, which the certificate tool refuses to read.
    for (const bool halfMade : {false, true}) {
        SCOPED_TRACE(halfMade ? "authority left half made" : "first authority");
        const QString name = halfMade ? QStringLiteral("shop") : QStringLiteral("blog");
        const QString authority = m_manager.root().certificateAuthority();
        if (halfMade) {
            ASSERT_TRUE(QDir(authority).removeRecursively());
            test::writeFile(
                authority + QStringLiteral("/rootCA-key.pem"),
                "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n", 0400);
            test::writeFile(authority + QStringLiteral("/rootCA.pem"), "");
        }
        test::writeFile(project(name + QStringLiteral("/index.html")), "secure " + name.toUtf8());
        Site site = onFreePort(m_manager.link(project(name)));
        site.localHost = name + QStringLiteral(".test");
        // A port of the test's own: the first free HTTPS port of a fresh data root is every other
        // fresh root's too.
        site.httpsPort = test::freeLoopbackPort();
        QStringList said;
        const QObject listener;
        QObject::connect(&m_manager, &SiteManager::authorityRemade, &listener,
                         [&said](const QString &sentence) { said << sentence; });
        syncWait(m_manager.generateCertificate(site));
        EXPECT_EQ(said, halfMade ? QStringList{QStringLiteral(
                                                   "KIV's local certificate authority %1 was incomplete; "
                                                   "it was kept as authority.damaged and a new one was made.")
                                                   .arg(authority)}
                                 : QStringList());
        site = *std::find_if(m_manager.sites().begin(), m_manager.sites().end(),
                             [&](const Site &stored) { return stored.id == site.id; });

        syncWait(m_manager.start(site));
        QProcess curl;
        const QString origin = QStringLiteral("%1:%2").arg(site.localHost).arg(*site.httpsPort);
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--cacert"),
                    authority + QStringLiteral("/rootCA.pem"), QStringLiteral("--resolve"),
                    origin + QStringLiteral(":127.0.0.1"),
                    QStringLiteral("https://") + origin + QStringLiteral("/")});
        ASSERT_TRUE(curl.waitForFinished(20'000));
        EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
        EXPECT_EQ(curl.readAllStandardOutput(), "secure " + name.toUtf8());
        EXPECT_EQ(QFileInfo::exists(authority + QStringLiteral(".damaged/rootCA.pem")), halfMade);
    }
}

TEST_F(SiteServingTest, TrustsTheLocalAuthorityOfItsCertificatesInTheUsersStore)
{
    const NssTrustStore store(NssTrustStore::userDefault(m_root.filePath(QStringLiteral("home"))));
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    EXPECT_THROW(syncWait(SiteManager(context).trustLocalCertificates()), KIVError)
        << "without a trust store to ask";

    context.trustAuthority = [store](DataRoot root, CancellationToken cancel) {
        return LocalCertificateTrust::ensureTrusted(std::move(root), store, std::move(cancel));
    };
    SiteManager manager(context);
    test::writeFile(project(QStringLiteral("shop/index.html")), "shop");
    Site site = manager.link(project(QStringLiteral("shop")));
    site.localHost = QStringLiteral("shop.test");
    syncWait(manager.generateCertificate(site));

    syncWait(manager.trustLocalCertificates());
    EXPECT_TRUE(syncWait(LocalCertificateTrust::isTrusted(manager.root(), store, CancellationToken())));
}

TEST_F(SiteServingTest, ViteProjectStartsOnTheSitePort)
{
    try {
        test::makeViteProject(project(QStringLiteral("front")), QStringLiteral("vite front"));
    } catch (const test::ViteUnavailable &error) {
        GTEST_SKIP() << error.what();
    }
    const Site site = onFreePort(m_manager.link(project(QStringLiteral("front"))));
    ASSERT_EQ(site.kind, SiteKind::node);

    syncWait(m_manager.start(site));
    EXPECT_TRUE(test::httpRequest(static_cast<quint16>(site.port), "/").body.contains("vite front"));
    // Vite may print its banner only after it has begun answering, so the log is polled. Under a
    // CI variable it colours the port, so terminal escapes are taken out before matching.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(site.port);
    static const QRegularExpression terminalEscape(QStringLiteral("\x1b\\[[0-9;]*m"));
    EXPECT_TRUE(test::waitUntil([&] {
        QFile log(m_manager.logPath(site));
        return log.open(QIODevice::ReadOnly) &&
               QString::fromUtf8(log.readAll()).remove(terminalEscape).contains(address);
    })) << "Vite reports the address and port it was given";
}

TEST_F(SiteServingTest, PHPSiteAnswersThroughPHPFPMAndItsGatewayWithXdebugOnlyWhenTriggered)
{
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QString xdebug = test::installDebianXdebug(context.root);
    ASSERT_FALSE(xdebug.isEmpty());
    test::writeFile(project(QStringLiteral("shop/index.php")),
                    "<?php echo extension_loaded('xdebug') ? 'ok with xdebug' : 'ok';");
    Site site = manager.link(project(QStringLiteral("shop")));
    site.port = test::freeLoopbackPort();
    site.automaticDebugging = true;
    site.debugExtensionPath = xdebug;
    syncWait(manager.updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");

    syncWait(manager.start(site, options));
    const auto port = static_cast<quint16>(site.port);
    EXPECT_EQ(test::httpRequest(port, "/").body, QByteArray("ok"));
    EXPECT_EQ(test::httpRequest(port, "/?XDEBUG_TRIGGER=1").body, QByteArray("ok with xdebug"));
    EXPECT_EQ(test::httpRequest(port, "/").body, QByteArray("ok")) << "only the triggered request";
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

TEST_F(SiteServingTest, APHPSiteKeepsItsSocketsWhereNoOtherAccountCanHaveBeenFirst)
{
    // A runtime folder that another account may pass through, as root's is for the service account.
    const QString passable = m_root.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(passable));
    ASSERT_EQ(::chmod(QFile::encodeName(passable).constData(), 0711), 0);
    const struct
    {
        const char *label;
        std::optional<QString> runtime;
        QString name;
    } cases[] = {{"passable runtime folder", passable, QStringLiteral("shop")},
                 {"no runtime folder", std::nullopt, QStringLiteral("store")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const test::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        const QString base = c.runtime ? passable + QStringLiteral("/kiv-fpm")
                                       : KIVPaths::privateTemporary() + QStringLiteral("/kiv-fpm");
        SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
        context.php = PHPSiteSupport::make({});
        SiteManager manager(context);
        test::writeFile(project(c.name + QStringLiteral("/index.php")), "<?php echo 'shop';");
        Site site = manager.link(project(c.name));
        site.port = test::freeLoopbackPort();
        syncWait(manager.updateInBackground(site));
        SiteStartOptions options;
        options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
        syncWait(manager.start(site, options));
        EXPECT_EQ(test::httpRequest(static_cast<quint16>(site.port), "/").body, QByteArray("shop"));
        EXPECT_FALSE(QDir(base).isEmpty()) << base.toStdString();
        manager.stopAll();
        syncWait(SiteManager::waitForProcessCleanup());
    }
}

TEST_F(SiteServingTest, StaticAndPHPSitesRefuseRequestsForANameNotTheirs)
{
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    test::writeFile(project(QStringLiteral("plain/index.html")), "plain");
    test::writeFile(project(QStringLiteral("shop/index.php")), "<?php echo 'shop';");
    Site plain = manager.link(project(QStringLiteral("plain")));
    plain.port = test::freeLoopbackPort();
    plain.aliases = {QStringLiteral("www.plain.test")};
    syncWait(manager.updateInBackground(plain));
    Site shop = manager.link(project(QStringLiteral("shop")));
    shop.port = test::freeLoopbackPort();
    syncWait(manager.updateInBackground(shop));
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    syncWait(manager.start(plain));
    syncWait(manager.start(shop, options));

    const auto statusFor = [](const Site &site, const QByteArray &host) {
        return test::parseAnswer(
                   test::exchange(static_cast<quint16>(site.port),
                                  "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"))
            .status.left(3);
    };
    for (const Site &site : {plain, shop}) {
        SCOPED_TRACE(site.name.toStdString());
        const QByteArray port = QByteArray::number(site.port);
        EXPECT_EQ(statusFor(site, site.name.toUtf8() + ".test"), "200");
        EXPECT_EQ(statusFor(site, "localhost:" + port), "200");
        EXPECT_EQ(statusFor(site, "127.0.0.1:" + port), "200");
        EXPECT_EQ(statusFor(site, "attacker.example:" + port), "421");
        EXPECT_EQ(statusFor(site, "preview.example.com"), "421");
        // Shared under a public name while it runs: that name is answered from then on.
        manager.setSharedHostnames(site.id, {QStringLiteral("preview.example.com")});
        EXPECT_EQ(statusFor(site, "preview.example.com"), "200");
        manager.setSharedHostnames(site.id, {});
        EXPECT_EQ(statusFor(site, "preview.example.com"), "421");
    }
    EXPECT_EQ(statusFor(plain, "www.plain.test"), "200");
    EXPECT_EQ(statusFor(shop, "plain.test"), "421") << "another site's name";
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

TEST_F(SiteServingTest, StaticAndPHPSitesNeverServeAHiddenFolderAsTheirRoot)
{
    // PHP-FPM's sockets in a session folder of this test's own, not in the machine's shared one.
    const QTemporaryDir session;
    const test::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", session.path());
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    // A clone over HTTPS keeps its credential URL in .git/config; `www` leads there by a plain name.
    for (const QString &name : {QStringLiteral("plain"), QStringLiteral("shop")}) {
        test::writeFile(project(name + QStringLiteral("/.git/config")),
                        "url = https://ada:token@example.invalid/x");
        ASSERT_TRUE(QFile::link(QStringLiteral(".git"), project(name + QStringLiteral("/www"))));
    }
    test::writeFile(project(QStringLiteral("plain/index.html")), "plain");
    test::writeFile(project(QStringLiteral("shop/index.php")), "<?php echo 'shop';");
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    const auto listens = [](const Site &site) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(site.port));
        return probe.waitForConnected(5'000);
    };
    for (const QString &name : {QStringLiteral("plain"), QStringLiteral("shop")}) {
        SCOPED_TRACE(name.toStdString());
        Site site = manager.link(project(name));
        site.port = test::freeLoopbackPort();
        syncWait(manager.updateInBackground(site));
        syncWait(manager.start(site, options));
        // Served from the project, the dot folder is refused by the request rule, also by the link.
        EXPECT_TRUE(test::httpRequest(static_cast<quint16>(site.port), "/").body.contains(name.toUtf8()));
        for (const QByteArray &path : {QByteArray("/.git/config"), QByteArray("/www/config")}) {
            const test::HttpAnswer answer = test::httpRequest(static_cast<quint16>(site.port), path);
            EXPECT_FALSE(answer.body.contains("token")) << path.constData();
            EXPECT_FALSE(answer.status.startsWith("200")) << path.constData();
        }
        manager.stop(site, true);
        syncWait(SiteManager::waitForProcessCleanup());
        ASSERT_FALSE(listens(site));
        // A driver file that names the dot folder, directly or by the link, is refused at the
        // start: no server comes up to answer anyone.
        for (const char *root : {".git", "www"}) {
            SCOPED_TRACE(root);
            test::writeFile(project(name + QStringLiteral("/kiv-driver.json")),
                            QByteArray(R"({"schemaVersion": 1, "name": "d", "kind": ")") +
                                (name == QLatin1String("shop") ? "php" : "static") +
                                R"(", "documentRoot": ")" + root + "\"}");
            EXPECT_EQ(test::outcome([&] { syncWait(manager.start(site, options)); }),
                      DocumentRootPolicy::refusal());
            EXPECT_FALSE(listens(site));
        }
    }
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

/// Another account that may write the folder holding a project swaps the folder, or its
/// document root, for a link to a folder of its choosing in one step while the site runs: until
/// the site stops, the servers answer nothing of the link's target, and the site stops with the
/// moved folder's sentence.
TEST_F(SiteServingTest, AFolderExchangedForALinkWhileItsSiteRunsStopsItAndNothingOfTheLinksTargetIsServed)
{
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QString target = m_root.filePath(QStringLiteral("target"));
    test::writeFile(target + QStringLiteral("/secret.txt"), "TARGET secret");
    test::writeFile(target + QStringLiteral("/index.html"), "TARGET page");
    test::writeFile(target + QStringLiteral("/index.php"), "<?php echo 'TARGET script';");
    test::writeFile(target + QStringLiteral("/public/secret.txt"), "TARGET public secret");
    test::writeFile(target + QStringLiteral("/public/index.php"), "<?php echo 'TARGET public script';");
    struct Case
    {
        const char *name;
        const char *file;
        const char *content;
        const char *exchanged; // below the project folder; empty: the project folder itself
    };
    const Case cases[] = {
        {"plain", "index.html", "plain page", ""},
        {"shop", "index.php", "<?php echo 'shop script';", ""},
        {"app", "public/index.php", "<?php echo 'app script';", "public"},
    };
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = project(QString::fromUtf8(c.name));
        test::writeFile(folder + QLatin1Char('/') + QString::fromUtf8(c.file), c.content);
        Site site = manager.link(folder);
        site.port = test::freeLoopbackPort();
        syncWait(manager.updateInBackground(site));
        syncWait(manager.start(site, options));
        const auto port = static_cast<quint16>(site.port);
        ASSERT_FALSE(test::httpRequest(port, "/").body.isEmpty());

        const QString exchanged =
            *c.exchanged == 0 ? folder : folder + QLatin1Char('/') + QString::fromUtf8(c.exchanged);
        const QString link = exchanged + QStringLiteral(".swap");
        const QString linkTarget = *c.exchanged == 0 ? target : target + QLatin1Char('/') + c.exchanged;
        ASSERT_TRUE(QFile::link(linkTarget, link));
        ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(link).constData(), AT_FDCWD,
                              QFile::encodeName(exchanged).constData(), RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
        // Before the event loop could notice: what the servers themselves answer.
        for (const char *request : {"/", "/secret.txt", "/index.php"}) {
            SCOPED_TRACE(request);
            EXPECT_FALSE(test::httpRequest(port, request).body.contains("TARGET"));
        }
        const SiteState moved = SiteState::failed(
            QStringLiteral(
                "The project folder %1 was moved or deleted. Put it back, then start the site again.")
                .arg(folder));
        EXPECT_TRUE(test::waitUntil([&] { return manager.state(site) == moved; }))
            << manager.state(site).error().value_or(QStringLiteral("running")).toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return !SitePort::acceptsConnections(site.port); }))
            << "the stopped site's servers are gone";
    }
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

/// The real user of process `pid`, from the kernel's status of it.
std::optional<uid_t> processUser(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    static const QRegularExpression line(QStringLiteral("^Uid:\\s+(\\d+)"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch found = line.match(QString::fromLatin1(status.readAll()));
    return found.hasMatch() ? std::optional<uid_t>(found.captured(1).toUInt()) : std::nullopt;
}

/// KIV as root: a PHP site's code and its gateway run as the project folder's owner, or as KIV's
/// system account for a folder of root's, never as root; a folder that account cannot read is
/// refused with what to change.
TEST_F(SiteServingTest, APHPSiteRunsAsTheProjectsOwnerOrTheSystemAccountNeverAsRoot)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root hands its sites to another account";
    }
    const std::optional<SiteServerAccount::Account> system =
        SiteServerAccount::forProject(m_root.path()); // a folder of root's
    ASSERT_TRUE(system.has_value());
    ASSERT_EQ(system->name, ProjectAccount::systemAccountName);
    SiteManager::Context context{.root = m_manager.root(), .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QByteArray script =
        "<?php preg_match('/^Uid:\\s+(\\d+)/m', file_get_contents('/proc/self/status'), $m);"
        " echo 'uid=', $m[1], is_readable('/etc/shadow') ? ' reads shadow' : '';";
    struct Case
    {
        const char *name;
        std::optional<uid_t> owner; // none: root's
        mode_t mode;
        std::optional<uid_t> runsAs;               // none: refused
        std::optional<gid_t> group = std::nullopt; // none: the owner's
    };
    const Case cases[] = {
        {"owned", 65534, 0755, 65534},
        {"roots", std::nullopt, 0755, system->identity.uid},
        {"closed", std::nullopt, 0700, std::nullopt},
        // Read through the account's group alone.
        {"group's", std::nullopt, 0750, system->identity.uid, system->identity.gid},
    };
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = project(QString::fromUtf8(c.name));
        test::writeFile(folder + QStringLiteral("/index.php"), script);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        if (c.owner) {
            for (const QString &path : {folder, folder + QStringLiteral("/index.php")}) {
                ASSERT_EQ(::chown(QFile::encodeName(path).constData(), *c.owner, *c.owner), 0);
            }
        }
        if (c.group) {
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), uid_t(-1), *c.group), 0);
        }
        Site site = manager.link(folder);
        site.port = test::freeLoopbackPort();
        syncWait(manager.updateInBackground(site));
        if (!c.runsAs) {
            EXPECT_EQ(
                test::failure([&] { syncWait(manager.start(site, options)); }),
                QStringLiteral("The account %1, which runs this PHP site instead of root, cannot read %2. "
                               "Let it read that folder, or give the project folder to the account that "
                               "should run it.")
                    .arg(system->name, folder));
            EXPECT_FALSE(SitePort::acceptsConnections(site.port));
            continue;
        }
        syncWait(manager.start(site, options));
        EXPECT_EQ(test::httpRequest(static_cast<quint16>(site.port), "/").body,
                  QByteArray("uid=") + QByteArray::number(*c.runsAs));
        // The gateway, found by its document in the start's own folder, which holds the site's ID.
        std::optional<pid_t> gateway;
        QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (entries.hasNext() && !gateway) {
            QFile commandLine(entries.next() + QStringLiteral("/cmdline"));
            const QByteArray text =
                commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll() : QByteArray();
            if (text.contains(StoredJson::uuid(site.id).toUtf8()) && text.contains("fastcgi.json")) {
                gateway = QFileInfo(entries.filePath()).fileName().toInt();
            }
        }
        ASSERT_TRUE(gateway.has_value());
        EXPECT_EQ(processUser(*gateway), c.runsAs);
        manager.stop(site, true);
    }
    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
}

} // namespace
} // namespace kiv
