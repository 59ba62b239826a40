// A PHP site served for real: Debian's PHP-FPM behind caddy, with the pool, gateway
// configuration and router script KIV writes.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>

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
        " 'token' => getenv('KIV_TEST_TOKEN'), 'phprc' => getenv('PHPRC'),"
        " 'memory' => ini_get('memory_limit')]);");
    test::writeFile(project + QStringLiteral("/data.txt"), "0123456789");
    test::writeFile(project + QStringLiteral("/.env"), "APP_KEY=secret");
    test::writeFile(project + QStringLiteral("/auth.json"), "{}");
    test::writeFile(project + QStringLiteral("/composer.lock"), "{}");
    test::writeFile(project + QStringLiteral("/db.sql"), "DROP TABLE x;");
    test::writeFile(project + QStringLiteral("/vendor/x.php"), "<?php echo 'vendor';");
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
    const QString workspace = PHPFPMConfiguration::workspace(site, QUuid::createUuid());
    const auto removeWorkspace = qScopeGuard([&] { QDir(workspace).removeRecursively(); });
    const QString router = workspace + QStringLiteral("/router.php");
    const QString socket = workspace + QStringLiteral("/fpm.sock");
    PHPConfiguration::writePrivate(PHPFPMConfiguration::router().toUtf8(), router);
    const EnvironmentMap sitePHP = profile.environment();
    const QString pool = PHPFPMConfiguration::pool(socket, workspace + QStringLiteral("/fpm.pid"), 4, false,
                                                   PHPFPMConfiguration::workerVariables(sitePHP),
                                                   PHPFPMConfiguration::mainPoolRequestTimeoutSeconds);
    const QString poolFile = folder.filePath(QStringLiteral("php-fpm.conf"));
    const QString gatewayFile = folder.filePath(QStringLiteral("fastcgi.json"));
    PHPConfiguration::writePrivate(pool.toUtf8(), poolFile);
    PHPConfiguration::writePrivate(
        PHPFPMConfiguration::caddy(site, socket, router, {}, {}, nlohmann::json::array()), gatewayFile);

    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(caddyProgram, {QStringLiteral("validate"), QStringLiteral("--config"), gatewayFile});
    ASSERT_TRUE(validate.waitForFinished(30'000));
    ASSERT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();

    // The app's own environment carries a token that a shared site must never see.
    EnvironmentMap fpmEnvironment = sitePHP;
    fpmEnvironment[QStringLiteral("KIV_TEST_TOKEN")] = QStringLiteral("secret-token");
    QStringList fpmArguments{QStringLiteral("-y"), poolFile, QStringLiteral("-F"), QStringLiteral("-O")};
    if (geteuid() == 0) {
        fpmArguments << QStringLiteral("-R");
    }
    Child fpm(PHPFPMConfiguration::executable(php), fpmArguments, environmentWith(fpmEnvironment));
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(socket) || !fpm.isRunning(); }))
        << fpm.output().toStdString();
    ASSERT_TRUE(fpm.isRunning()) << fpm.output().toStdString();

    Child gateway(
        caddyProgram, {QStringLiteral("run"), QStringLiteral("--config"), gatewayFile},
        environmentWith(
            {{QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("caddy/data"))},
             {QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("caddy/config"))}}));
    const quint16 port = static_cast<quint16>(site.port);
    const QByteArray health = PHPFPMConfiguration::healthPath(site).toUtf8();
    ASSERT_TRUE(test::waitUntil([&] { return isListening(port); }, std::chrono::seconds(20)))
        << gateway.output().toStdString();
    EXPECT_TRUE(test::httpRequest(port, health, "HEAD").status.startsWith("204"));

    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("front controller"));
    EXPECT_TRUE(test::httpRequest(port, "/some/route").body.contains("front controller"));
    for (const QByteArray &secret :
         {QByteArray("/.env"), QByteArray("/auth.json"), QByteArray("/composer.lock"),
          QByteArray("/vendor/x.php"), QByteArray("/db.sql"), QByteArray("/%2eenv"),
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
    EXPECT_TRUE(info.contains(R"("memory":"200M")")) << info.toStdString(); // the profile's settings apply
    EXPECT_TRUE(info.contains(QByteArray(R"("phprc":")") + profile.iniPath().toUtf8().replace("/", "\\/")))
        << info.toStdString();

    checkRouterAnswers(port);

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

} // namespace
} // namespace kiv
