// A PHP site served for real: Debian's PHP-FPM behind caddy, with the pool, gateway
// configuration and router script KIV writes.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/sites/Site.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

const QString php = QStringLiteral("/usr/bin/php8.2");
const QString caddyProgram = QStringLiteral("/usr/bin/caddy");

/// A long-running child stopped (TERM, then KILL) when the test ends, whatever happens.
class Child
{
public:
    Child(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted(10'000)) << program.toStdString();
    }
    ~Child()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5'000)) {
            m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QByteArray output() { return m_process.readAll(); }

private:
    QProcess m_process;
};

/// Whether something accepts connections on 127.0.0.1:`port` now; quiet, unlike the test client.
bool isListening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

QProcessEnvironment environmentWith(const EnvironmentMap &added)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : added) {
        environment.insert(name, value);
    }
    return environment;
}

void writeProject(const QString &project)
{
    test::writeFile(project + QStringLiteral("/index.php"), "<?php echo 'front controller';");
    test::writeFile(
        project + QStringLiteral("/info.php"),
        "<?php echo json_encode(['pathInfo' => $_SERVER['PATH_INFO'] ?? null, 'self' => $_SERVER['PHP_SELF'],"
        " 'token' => getenv('KIV_TEST_TOKEN'), 'tz' => getenv('TZ'), 'phprc' => getenv('PHPRC'),"
        " 'memory' => ini_get('memory_limit')]);");
    test::writeFile(project + QStringLiteral("/data.txt"), "0123456789");
    test::writeFile(project + QStringLiteral("/.env"), "APP_KEY=secret");
    test::writeFile(project + QStringLiteral("/auth.json"), "{}");
    test::writeFile(project + QStringLiteral("/composer.lock"), "{}");
    test::writeFile(project + QStringLiteral("/db.sql"), "DROP TABLE x;");
    test::writeFile(project + QStringLiteral("/vendor/x.php"), "<?php echo 'vendor';");
    test::writeFile(project + QStringLiteral("/vendor/autoload.php"), "<?php");
    test::writeFile(project + QStringLiteral("/.well-known/security.txt"), "Contact: a@b.test");
    test::writeFile(project + QStringLiteral("/https.php"),
                    "<?php echo ($_SERVER['HTTPS'] ?? 'off') . ' ' . $_SERVER['SERVER_PORT'];");
    test::writeFile(project + QStringLiteral("/docs/index.html"), "<p>docs</p>");
    test::writeFile(project + QStringLiteral("/style.css"), "p {}");
    test::writeFile(project + QStringLiteral("/empty.txt"), "");
    for (const char *blocked : {"/config.ini", "/notes.inc", "/archive.phar"}) {
        test::writeFile(project + QLatin1String(blocked), "blocked");
    }
    test::writeFile(project + QStringLiteral("/files/a file.txt"), "a");
    test::writeFile(project + QStringLiteral("/files/b.php"), "<?php");
    test::writeFile(project + QStringLiteral("/files/.hidden"), "h");
    QDir().mkpath(project + QStringLiteral("/files/Sub <Folder>"));
    QFile::link(QStringLiteral("/etc"), project + QStringLiteral("/outside"));
}

/// The router's own answers, with directory listings on.
void checkRouterAnswers(quint16 port)
{
    struct Case
    {
        const char *target;
        QByteArray method;
        QByteArray headers;
        QByteArray status;
        QByteArray bodyPart;
    };
    const Case cases[] = {
        {"/docs", "GET", {}, "200", "<p>docs</p>"},
        {"/docs/", "GET", {}, "200", "<p>docs</p>"},
        {"/config.ini", "GET", {}, "403", "Forbidden"},
        {"/notes.inc", "GET", {}, "403", "Forbidden"},
        {"/archive.phar", "GET", {}, "403", "Forbidden"},
        {"/outside/hostname", "GET", {}, "403", "Forbidden"},
        {"/a/../index.php", "GET", {}, "403", {}},
        {"/x%5Cy", "GET", {}, "403", {}},
        {"/style.css", "POST", {}, "405", {}},
        {"/some/route", "POST", {}, "200", "front controller"},
        {"/data.txt", "GET", "Range: bytes=-3\r\n", "206", "789"},
        {"/data.txt", "GET", "Range: bytes=5-\r\n", "206", "56789"},
        {"/data.txt", "GET", "Range: bytes=0-1,3-4\r\n", "416", {}},
        {"/empty.txt", "GET", "Range: bytes=0-\r\n", "416", {}},
        {"/https.php", "GET", "X-Forwarded-Proto: https\r\n", "200", "on 443"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const test::HttpAnswer answer = test::httpRequest(port, c.target, c.method, c.headers);
        EXPECT_TRUE(answer.status.startsWith(c.status)) << answer.status.toStdString();
        EXPECT_TRUE(answer.body.contains(c.bodyPart)) << answer.body.toStdString();
    }

    const test::HttpAnswer css = test::httpRequest(port, "/style.css");
    EXPECT_EQ(css.header("Content-Type"), QByteArray("text/css; charset=utf-8"));
    EXPECT_EQ(css.header("X-Content-Type-Options"), QByteArray("nosniff"));
    const QByteArray tag = css.header("Etag").isEmpty() ? css.header("ETag") : css.header("Etag");
    ASSERT_FALSE(tag.isEmpty());
    EXPECT_TRUE(test::httpRequest(port, "/style.css", "GET", "If-None-Match: " + tag + "\r\n")
                    .status.startsWith("304"));
    EXPECT_TRUE(test::httpRequest(port, "/style.css", "GET", "If-None-Match: W/" + tag + "\r\n")
                    .status.startsWith("200"));

    const test::HttpAnswer empty = test::httpRequest(port, "/empty.txt");
    EXPECT_TRUE(empty.status.startsWith("200"));
    EXPECT_EQ(empty.header("Content-Length"), QByteArray("0"));

    const QByteArray listing = test::httpRequest(port, "/files/").body;
    EXPECT_TRUE(listing.contains(R"(<a href="/files/a%20file.txt">a file.txt</a>)")) << listing.toStdString();
    EXPECT_TRUE(listing.contains(R"(<a href="/files/Sub%20%3CFolder%3E/">Sub &lt;Folder&gt;/</a>)"))
        << listing.toStdString();
    EXPECT_FALSE(listing.contains("b.php"));
    EXPECT_FALSE(listing.contains(".hidden"));
}

/// The gateway configuration without its own refusals, so that requests reach the router as they
/// would if the gateway let them through.
QByteArray withoutGatewayRefusals(const QByteArray &configuration)
{
    nlohmann::json document = nlohmann::json::parse(configuration.toStdString());
    nlohmann::json &routes = document["apps"]["http"]["servers"]["site"]["routes"];
    nlohmann::json kept = nlohmann::json::array();
    for (const nlohmann::json &route : routes) {
        if (route.at("handle").at(0).at("handler") != "static_response") {
            kept.push_back(route);
        }
    }
    routes = kept;
    return QByteArray::fromStdString(document.dump(2));
}

/// A PHP site served for real: its PHP-FPM with KIV's pool and router script, and its own gateway,
/// both stopped when the object goes away. `port` answers once the constructor returns.
class ServedSite
{
public:
    enum class Gateway
    {
        complete,
        routerOnly
    };

    ServedSite(const Site &site, const PHPConfigurationProfile &profile, const QString &folder,
               Gateway gateway = Gateway::complete)
        : m_workspace(PHPFPMConfiguration::workspace(site, QUuid::createUuid()))
        , port(static_cast<quint16>(site.port))
    {
        const QString router = m_workspace + QStringLiteral("/router.php");
        const QString socket = m_workspace + QStringLiteral("/fpm.sock");
        PHPConfiguration::writePrivate(PHPFPMConfiguration::router().toUtf8(), router);
        // The app's own environment carries a token that a shared site must never see, and no TZ.
        QProcessEnvironment fpmEnvironment = QProcessEnvironment::systemEnvironment();
        fpmEnvironment.insert(QStringLiteral("KIV_TEST_TOKEN"), QStringLiteral("secret-token"));
        fpmEnvironment.remove(QStringLiteral("TZ"));
        EnvironmentMap inherited;
        for (const QString &name : fpmEnvironment.keys()) {
            inherited[name] = fpmEnvironment.value(name);
        }
        const EnvironmentMap sitePHP = profile.environment();
        for (const auto &[name, value] : sitePHP) {
            fpmEnvironment.insert(name, value);
        }
        const QString pool =
            PHPFPMConfiguration::pool(socket, m_workspace + QStringLiteral("/fpm.pid"), 4, false,
                                      PHPFPMConfiguration::workerVariables(sitePHP, inherited),
                                      PHPFPMConfiguration::mainPoolRequestTimeoutSeconds);
        const QString poolFile = folder + QStringLiteral("/php-fpm.conf");
        const QString gatewayFile = folder + QStringLiteral("/fastcgi.json");
        PHPConfiguration::writePrivate(pool.toUtf8(), poolFile);
        QByteArray configuration =
            PHPFPMConfiguration::caddy(site, socket, router, {}, {}, nlohmann::json::array());
        if (gateway == Gateway::routerOnly) {
            configuration = withoutGatewayRefusals(configuration);
        }
        PHPConfiguration::writePrivate(configuration, gatewayFile);

        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(caddyProgram, {QStringLiteral("validate"), QStringLiteral("--config"), gatewayFile});
        EXPECT_TRUE(validate.waitForFinished(30'000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

        QStringList fpmArguments{QStringLiteral("-y"), poolFile, QStringLiteral("-F"), QStringLiteral("-O")};
        if (geteuid() == 0) {
            fpmArguments << QStringLiteral("-R");
        }
        m_fpm.emplace(PHPFPMConfiguration::executable(php), fpmArguments, fpmEnvironment);
        EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(socket) || !m_fpm->isRunning(); }))
            << m_fpm->output().toStdString();
        EXPECT_TRUE(m_fpm->isRunning()) << m_fpm->output().toStdString();

        m_gateway.emplace(
            caddyProgram, QStringList{QStringLiteral("run"), QStringLiteral("--config"), gatewayFile},
            environmentWith({{QStringLiteral("XDG_DATA_HOME"), folder + QStringLiteral("/caddy/data")},
                             {QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/caddy/config")}}));
        EXPECT_TRUE(test::waitUntil([&] { return isListening(port); }, std::chrono::seconds(20)))
            << m_gateway->output().toStdString();
    }
    ~ServedSite()
    {
        m_gateway.reset();
        m_fpm.reset();
        QDir(m_workspace).removeRecursively();
    }

private:
    QString m_workspace;
    std::optional<Child> m_fpm;
    std::optional<Child> m_gateway;

public:
    const quint16 port;
};

TEST(PHPSiteGateway, ServesAFixtureSiteThroughPHPFPMAndCaddy)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir folder;
    const QString project = folder.filePath(QStringLiteral("project"));
    writeProject(project);
    const Site site{.id = QUuid::createUuid(),
                    .path = project,
                    .kind = SiteKind::php,
                    .port = test::freeLoopbackPort(),
                    .directoryListing = true};

    const PHPConfigurationProfile profile = syncWait(PHPConfiguration::prepare(php, root, {}));
    test::writeFile(profile.settingsPath(), "memory_limit = 200M\n", 0600);
    const ServedSite served(site, profile, folder.path());
    ASSERT_FALSE(testing::Test::HasFailure());
    const quint16 port = served.port;
    const QByteArray health = PHPFPMConfiguration::healthPath(site).toUtf8();
    EXPECT_TRUE(test::httpRequest(port, health, "HEAD").status.startsWith("204"));

    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("front controller"));
    EXPECT_TRUE(test::httpRequest(port, "/some/route").body.contains("front controller"));
    for (const QByteArray &secret :
         {QByteArray("/.env"), QByteArray("/auth.json"), QByteArray("/composer.lock"),
          QByteArray("/vendor/x.php"), QByteArray("/vendor/"), QByteArray("/db.sql"), QByteArray("/%2eenv"),
          QByteArray("/.git/config")}) {
        SCOPED_TRACE(secret.constData());
        EXPECT_TRUE(test::httpRequest(port, secret).status.startsWith("403"));
    }
    EXPECT_EQ(test::httpRequest(port, "/.well-known/security.txt").body, QByteArray("Contact: a@b.test"));

    const test::HttpAnswer range = test::httpRequest(port, "/data.txt", "GET", "Range: bytes=0-0\r\n");
    EXPECT_TRUE(range.status.startsWith("206"));
    EXPECT_EQ(range.header("Content-Range"), QByteArray("bytes 0-0/10"));
    EXPECT_EQ(range.body, QByteArray("0"));
    EXPECT_TRUE(test::httpRequest(port, "/data.txt", "GET", "Range: bytes=10-\r\n").status.startsWith("416"));

    const QByteArray info = test::httpRequest(port, "/info.php/extra/path").body;
    EXPECT_TRUE(info.contains(R"("pathInfo":"\/extra\/path")")) << info.toStdString();
    EXPECT_TRUE(info.contains(R"("self":"\/info.php\/extra\/path")")) << info.toStdString();
    EXPECT_TRUE(info.contains(R"("token":false)")) << info.toStdString();   // the app's secret stays out
    EXPECT_TRUE(info.contains(R"("tz":false)")) << info.toStdString();      // unset stays unset, not empty
    EXPECT_TRUE(info.contains(R"("memory":"200M")")) << info.toStdString(); // the profile's settings apply
    EXPECT_TRUE(info.contains(QByteArray(R"("phprc":")") + profile.iniPath().toUtf8().replace("/", "\\/")))
        << info.toStdString();

    checkRouterAnswers(port);

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

/// A framework site served from its public/ folder: routes that look like secrets reach the front
/// controller, existing secrets and dot paths do not, whether the gateway or the router judges.
/// Its public/vendor/ holds the assets packages publish there, not Composer's vendor folder.
TEST(PHPSiteGateway, RefusesOnlySecretsThatExistAndPassesLookAlikeRoutesToTheFrontController)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir folder;
    const QString project = folder.filePath(QStringLiteral("app"));
    test::writeFile(project + QStringLiteral("/public/index.php"),
                    "<?php echo 'front controller ', $_SERVER['REQUEST_URI'];");
    test::writeFile(project + QStringLiteral("/public/db.sql"), "DROP TABLE x;");
    for (const char *secret :
         {"/public/id_ed25519", "/public/backup.sql.gz", "/public/app.db", "/public/cert.p12",
          "/public/env.bak", "/public/wp-config.php~", "/public/wp-config.php.save", "/public/index.php.bak",
          "/public/x.php.txt", "/public/data.db-wal", "/public/data.sqlite-journal"}) {
        test::writeFile(project + QLatin1String(secret), "secret");
    }
    test::writeFile(project + QStringLiteral("/public/vendor/horizon/app.js"), "x");
    test::writeFile(project + QStringLiteral("/public/.env"), "APP_KEY=public");
    test::writeFile(project + QStringLiteral("/.env"), "APP_KEY=secret");
    test::writeFile(project + QStringLiteral("/vendor/autoload.php"), "<?php");
    const PHPConfigurationProfile profile = syncWait(PHPConfiguration::prepare(php, root, {}));

    for (const ServedSite::Gateway gateway :
         {ServedSite::Gateway::complete, ServedSite::Gateway::routerOnly}) {
        SCOPED_TRACE(gateway == ServedSite::Gateway::complete ? "gateway" : "router alone");
        const Site site{.id = QUuid::createUuid(),
                        .path = project,
                        .kind = SiteKind::laravel,
                        .port = test::freeLoopbackPort()};
        const ServedSite served(site, profile, folder.path(), gateway);
        ASSERT_FALSE(testing::Test::HasFailure());
        for (const char *route :
             {"/vendor/42", "/api/export.log", "/keys/public.key", "/auth.json", "/api/export.sql.gz"}) {
            SCOPED_TRACE(route);
            const test::HttpAnswer answer = test::httpRequest(served.port, route);
            EXPECT_TRUE(answer.status.startsWith("200")) << answer.status.toStdString();
            EXPECT_EQ(answer.body, QByteArray("front controller ") + route);
        }
        const test::HttpAnswer asset = test::httpRequest(served.port, "/vendor/horizon/app.js");
        EXPECT_TRUE(asset.status.startsWith("200")) << asset.status.toStdString();
        EXPECT_EQ(asset.body, QByteArray("x"));
        for (const char *secret : {"/.env", "/db.sql", "/id_ed25519", "/backup.sql.gz", "/app.db",
                                   "/cert.p12", "/env.bak", "/wp-config.php~", "/wp-config.php.save",
                                   "/index.php.bak", "/x.php.txt", "/data.db-wal", "/data.sqlite-journal"}) {
            SCOPED_TRACE(secret);
            const test::HttpAnswer answer = test::httpRequest(served.port, secret);
            EXPECT_TRUE(answer.status.startsWith("403")) << answer.status.toStdString();
            EXPECT_EQ(answer.body, QByteArray("Forbidden"));
        }
    }
}

/// Whatever name a copy of a PHP source or a database has, neither the gateway nor the router
/// sends it; the site's own scripts still run and its assets are still sent.
TEST(PHPSiteGateway, NoCopyOfAPHPSourceOrADatabaseIsSentWhateverItsName)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir folder;
    const QString project = folder.filePath(QStringLiteral("site"));
    const QByteArray source = "<?php echo 'ran'; define('DB_PASSWORD', 'pw');";
    const QByteArray database("SQLite format 3\0rows", 20);
    struct Case
    {
        const char *name;
        QByteArray content;
        QByteArray status;
    };
    const Case cases[] = {
        {"#index.php#", source, "403"},
        {"index.php.swo", source, "403"},
        {"index.php.swn", source, "403"},
        {"wp-config.php.save.1", source, "403"},
        {"index.php.1", source, "403"},
        {"index.php.bak1", source, "403"},
        {"index.php_bak", source, "403"},
        {"index.php-bak", source, "403"},
        {"index.php.bkp", source, "403"},
        {"index.php.rej", source, "403"},
        {"index.php.dist", source, "403"},
        {"index.php.dpkg-old", source, "403"},
        {"index.php.2024-01-01", source, "403"},
        {"index.php.bak.gz", source, "403"},
        {"index.php,v", source, "403"},
        {"index.php.", source, "403"},
        {"index.php ", source, "403"},
        {"wp-config.bak", source, "403"},
        {"wp-config.old", source, "403"},
        {"data.db3", "x", "403"},
        {"data.s3db", "x", "403"},
        {"data.sqlitedb", "x", "403"},
        {"data.db.bak", "x", "403"},
        {"data.db-wal.bak", "x", "403"},
        {"users.dat", database, "403"},
        {"logo.svg", "<?xml version=\"1.0\"?><svg/>", "200"},
        {"notes.txt", "php notes", "200"},
        {"index.php", source, "200"},
    };
    for (const Case &c : cases) {
        test::writeFile(project + QLatin1Char('/') + QString::fromUtf8(c.name), c.content);
    }
    const PHPConfigurationProfile profile = syncWait(PHPConfiguration::prepare(php, root, {}));
    for (const ServedSite::Gateway gateway :
         {ServedSite::Gateway::complete, ServedSite::Gateway::routerOnly}) {
        SCOPED_TRACE(gateway == ServedSite::Gateway::complete ? "gateway" : "router alone");
        const Site site{.id = QUuid::createUuid(),
                        .path = project,
                        .kind = SiteKind::php,
                        .port = test::freeLoopbackPort()};
        const ServedSite served(site, profile, folder.path(), gateway);
        ASSERT_FALSE(testing::Test::HasFailure());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const test::HttpAnswer answer =
                test::httpRequest(served.port, '/' + QUrl::toPercentEncoding(QString::fromUtf8(c.name)));
            EXPECT_TRUE(answer.status.startsWith(c.status)) << answer.status.toStdString();
            EXPECT_FALSE(answer.body.contains("DB_PASSWORD")) << answer.body.toStdString();
        }
        EXPECT_EQ(test::httpRequest(served.port, "/index.php").body, QByteArray("ran"));
    }
}

} // namespace
} // namespace kiv
