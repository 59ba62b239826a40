#include "core/php/PHPFPMConfiguration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/Site.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

const QString workersMessage =
    QStringLiteral("PHP-FPM needs 2–32 workers and a valid short Unix socket path.");
const QString pathMessage = QStringLiteral("Invalid PHP-FPM runtime path.");
const QString socket = QStringLiteral("/tmp/kiv-fpm-501/A-B/fpm.sock");
const QString pid = QStringLiteral("/tmp/kiv-fpm-501/A-B/fpm.pid");
const nlohmann::json noHeaders = nlohmann::json::array();

QString rendering(const QString &socketPath, const QString &pidPath, int workers, bool onDemand = false)
{
    try {
        return PHPFPMConfiguration::pool(socketPath, pidPath, workers, onDemand);
    } catch (const KIVError &error) {
        return error.message();
    }
}

TEST(PHPFPMConfiguration, RendersTheForegroundPool)
{
    const QStringList dynamic = PHPFPMConfiguration::pool(socket, pid, 16, false).split(u'\n');
    ASSERT_EQ(dynamic.size(), 22);
    EXPECT_EQ(dynamic[0], QStringLiteral("[global]"));
    EXPECT_EQ(dynamic[4], QStringLiteral("pid = ") + pid);
    EXPECT_EQ(dynamic[7], QStringLiteral("listen = ") + socket);
    EXPECT_EQ(dynamic[9], QStringLiteral("pm = dynamic"));
    EXPECT_EQ(dynamic[10], QStringLiteral("pm.max_children = 16"));
    EXPECT_TRUE(dynamic.contains(QStringLiteral("clear_env = yes")));
    EXPECT_EQ(dynamic.last(), QStringLiteral("php_admin_value[error_log] = /dev/stderr"));

    const QStringList onDemand = PHPFPMConfiguration::pool(socket, pid, 2, true).split(u'\n');
    ASSERT_EQ(onDemand.size(), 20);
    EXPECT_EQ(onDemand[9], QStringLiteral("pm = ondemand"));
    EXPECT_EQ(onDemand[11], QStringLiteral("pm.process_idle_timeout = 10s"));

    for (const auto &[workers, spare] : {std::pair{2, 2}, {3, 3}, {4, 4}, {16, 4}}) {
        EXPECT_TRUE(PHPFPMConfiguration::pool(socket, pid, workers, false)
                        .contains(QStringLiteral("pm.max_spare_servers = %1\n").arg(spare)));
    }

    // The main pool ends runaway requests and passes named variables only, the common ones only
    // where the master has them (TZ here has none: a worker would see it empty).
    const std::set<QString> variables =
        PHPFPMConfiguration::workerVariables({{QStringLiteral("PHPRC"), QStringLiteral("/p/php.ini")}},
                                             {{QStringLiteral("PATH"), QStringLiteral("/usr/bin")},
                                              {QStringLiteral("SECRET"), QStringLiteral("x")}});
    EXPECT_EQ(variables, (std::set<QString>{QStringLiteral("PATH"), QStringLiteral("PHPRC")}));
    const QStringList main = PHPFPMConfiguration::pool(socket, pid, 4, false, variables,
                                                       PHPFPMConfiguration::mainPoolRequestTimeoutSeconds)
                                 .split(u'\n');
    EXPECT_TRUE(main.contains(QStringLiteral("request_terminate_timeout = 300s")));
    EXPECT_TRUE(main.contains(QStringLiteral("env[PHPRC] = $PHPRC")));
    EXPECT_TRUE(main.contains(QStringLiteral("env[PATH] = $PATH")));
    EXPECT_FALSE(main.join(u'\n').contains(QStringLiteral("/p/php.ini"))); // values never land in the file
    EXPECT_EQ(test::failure([] { PHPFPMConfiguration::pool(socket, pid, 2, true, {QStringLiteral("A B")}); }),
              QStringLiteral("Invalid PHP-FPM environment variable name."));
}

TEST(PHPFPMConfiguration, RefusesWorkerCountsAndPathsItCannotWrite)
{
    const QString longest = QStringLiteral("/") + QString(97, u'a') + QStringLiteral(".sock");
    ASSERT_EQ(longest.size(), 103);
    struct Case
    {
        const char *label;
        QString socket;
        QString pid;
        int workers;
        QString expected; ///< empty: accepted
    };
    const Case cases[] = {
        {"two workers", socket, pid, 2, {}},
        {"32 workers", socket, pid, 32, {}},
        {"one worker", socket, pid, 1, workersMessage},
        {"33 workers", socket, pid, 33, workersMessage},
        {"socket of 103 bytes", longest, pid, 2, {}},
        {"socket of 104 bytes", longest + u'x', pid, 2, workersMessage},
        {"long and bad socket", longest + u' ', pid, 2, workersMessage},
        {"space", QStringLiteral("/tmp/a b/fpm.sock"), pid, 2, pathMessage},
        {"two dots", QStringLiteral("/tmp/fpm.sock.old"), pid, 2, pathMessage},
        {"dot in a folder", QStringLiteral("/tmp/a.b/fpm.sock"), pid, 2, pathMessage},
        {"empty", QString(), pid, 2, pathMessage},
        {"bad pid", socket, QStringLiteral("/tmp/fpm;pid"), 2, pathMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString result = rendering(c.socket, c.pid, c.workers);
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(result.startsWith(QStringLiteral("[global]"))) << result.toStdString();
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
}

// The sockets live in the session's runtime folder where there is one that is the user's alone
// and leaves room for a socket path; /tmp otherwise.
TEST(PHPFPMConfiguration, PutsSocketsInTheSessionsRuntimeFolder)
{
    // Short wherever TMPDIR points: a socket path's room is what is tested.
    QTemporaryDir folder(QStringLiteral("/tmp/kiv-fpm-test-XXXXXX"));
    const QString privateFolder = folder.filePath(QStringLiteral("run"));
    const QString openFolder = folder.filePath(QStringLiteral("open"));
    const QString passableFolder = folder.filePath(QStringLiteral("passable"));
    const QString longFolder = folder.filePath(QString(60, QLatin1Char('l')));
    for (const auto &[path, mode] : {std::pair{privateFolder, 0700}, std::pair{openFolder, 0775},
                                     std::pair{passableFolder, 0711}, std::pair{longFolder, 0700}}) {
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    }
    const QString fallback = KIVPaths::privateTemporary() + QStringLiteral("/kiv-fpm");
    const struct
    {
        const char *label;
        std::optional<QString> runtime;
        QString base;
    } cases[] = {
        {"a private runtime folder", privateFolder, privateFolder + QStringLiteral("/kiv-fpm")},
        {"written with a final slash", privateFolder + QLatin1Char('/'),
         privateFolder + QStringLiteral("/kiv-fpm")},
        {"none set", std::nullopt, fallback},
        {"empty", QString(), fallback},
        {"relative", QStringLiteral("run"), fallback},
        {"missing", folder.filePath(QStringLiteral("gone")), fallback},
        {"open to others", openFolder, fallback},
        // As root, the service account may pass through the runtime folder to its sockets.
        {"passable by another account", passableFolder, passableFolder + QStringLiteral("/kiv-fpm")},
        {"too long for a socket path", longFolder, fallback},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EnvironmentMap environment{{QStringLiteral("HOME"), folder.path()}};
        if (c.runtime) {
            environment.emplace(QStringLiteral("XDG_RUNTIME_DIR"), *c.runtime);
        }
        EXPECT_EQ(PHPFPMConfiguration::socketBase(environment), c.base);
    }
}

TEST(PHPFPMConfiguration, MakesPrivateWorkspaces)
{
    const QString base = PHPFPMConfiguration::socketBase(currentEnvironment());
    const Site site{.id = QUuid::createUuid()};
    const QUuid generation = QUuid::createUuid();
    const QString folder = PHPFPMConfiguration::workspace(site, generation);
    const auto cleanUp = qScopeGuard([&] { QDir(folder).removeRecursively(); });
    EXPECT_EQ(folder, base + QLatin1Char('/') + site.id.toString(QUuid::WithoutBraces).toUpper() +
                          QLatin1Char('-') + generation.toString(QUuid::WithoutBraces).toUpper().left(8));
    EXPECT_EQ(PHPFPMConfiguration::workspace(site, generation), folder);
    struct stat status = {};
    ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0750), 0);
    EXPECT_EQ(test::failure([&] { PHPFPMConfiguration::workspace(site, generation); }),
              QStringLiteral("The site's PHP-FPM socket folder is not private."));
    ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0750u); // nothing is tightened or repaired behind the user's back

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    // Only an unprivileged account has a base folder of its own to damage here.
    const QString baseMessage =
        QStringLiteral(
            "KIV's short PHP-FPM socket directory must be a private folder owned by your account: ") +
        base;
    ASSERT_EQ(chmod(QFile::encodeName(base).constData(), 0755), 0);
    EXPECT_EQ(test::failure([&] { PHPFPMConfiguration::workspace(site, QUuid::createUuid()); }), baseMessage);
    ASSERT_EQ(chmod(QFile::encodeName(base).constData(), 0700), 0);
}

TEST(PHPFPMConfiguration, FindsPHPFPMBesideItsPHP)
{
    QTemporaryDir folder;
    const QString prefix = folder.filePath(QStringLiteral("prefix"));
    test::writeFile(prefix + QStringLiteral("/bin/php"), "", 0755);
    test::writeFile(prefix + QStringLiteral("/bin/php-fpm"), "", 0755);
    EXPECT_EQ(PHPFPMConfiguration::executable(prefix + QStringLiteral("/bin/php")),
              prefix + QStringLiteral("/bin/php-fpm"));
    test::writeFile(prefix + QStringLiteral("/sbin/php-fpm"), "", 0755);
    EXPECT_EQ(PHPFPMConfiguration::executable(prefix + QStringLiteral("/bin/php")),
              prefix + QStringLiteral("/sbin/php-fpm"));

    EXPECT_EQ(PHPFPMConfiguration::executable(QStringLiteral("/usr/bin/php8.2")),
              QStringLiteral("/usr/sbin/php-fpm8.2"));

    const QString foreign = folder.filePath(QStringLiteral("Ruru.APP/bin"));
    test::writeFile(foreign + QStringLiteral("/php"), "", 0755);
    test::writeFile(foreign + QStringLiteral("/php-fpm"), "", 0755);
    const QString link = folder.filePath(QStringLiteral("php"));
    ASSERT_TRUE(QFile::link(foreign + QStringLiteral("/php"), link));
    EXPECT_TRUE(test::failure([&] {
                    PHPFPMConfiguration::executable(link);
                }).startsWith(QStringLiteral("The selected PHP installation does not include PHP-FPM.")));
}

TEST(PHPFPMConfiguration, DescribesTheSiteGateway)
{
    QTemporaryDir folder;
    const QString project = folder.filePath(QStringLiteral("projet-é"));
    QDir().mkpath(project + QStringLiteral("/storage/app/public"));
    Site site{.id = QUuid(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")),
              .path = project,
              .kind = SiteKind::php,
              .port = 8123};
    const QString main = QStringLiteral("/tmp/w/fpm.sock");
    const QString router = QStringLiteral("/tmp/w/router.php");

    nlohmann::json document = nlohmann::json::parse(
        PHPFPMConfiguration::caddy(site, main, router, {}, {}, noHeaders).toStdString());
    EXPECT_EQ(document.at("admin").at("disabled"), true);
    const nlohmann::json &server = document.at("apps").at("http").at("servers").at("site");
    EXPECT_EQ(server.at("listen"), nlohmann::json::array({"127.0.0.1:8123"}));
    const nlohmann::json &routes = server.at("routes");
    ASSERT_EQ(routes.size(), 2u); // secrets, then everything else
    EXPECT_EQ(routes[0].at("handle")[0].at("status_code"), "403");
    const nlohmann::json &proxy = routes[1].at("handle").back();
    EXPECT_FALSE(routes[1].contains("match"));
    EXPECT_EQ(proxy.at("upstreams")[0].at("dial"), "unix//tmp/w/fpm.sock");
    EXPECT_EQ(proxy.at("trusted_proxies"), nlohmann::json::array({"127.0.0.1/32", "::1/128"}));
    const nlohmann::json &env = proxy.at("transport").at("env");
    EXPECT_EQ(env.at("SCRIPT_FILENAME"), router.toStdString());
    EXPECT_EQ(env.at("KIV_DOCUMENT_ROOT_B64"), project.toUtf8().toBase64().toStdString());
    EXPECT_EQ(env.at("KIV_STORAGE_ROOT_B64"), ""); // not a Laravel site
    EXPECT_EQ(env.at("KIV_HEALTH_PATH"), "/__kiv_health_e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

    site.kind = SiteKind::laravel;
    document = nlohmann::json::parse(
        PHPFPMConfiguration::caddy(site, main, router, {}, {}, noHeaders).toStdString());
    const auto storageOf = [](const nlohmann::json &doc) {
        return doc.at("apps")
            .at("http")
            .at("servers")
            .at("site")
            .at("routes")
            .back()
            .at("handle")
            .back()
            .at("transport")
            .at("env")
            .at("KIV_STORAGE_ROOT_B64")
            .get<std::string>();
    };
    EXPECT_EQ(storageOf(document),
              (project + QStringLiteral("/storage/app/public")).toUtf8().toBase64().toStdString());
    QDir(project + QStringLiteral("/storage/app/public")).removeRecursively();
    ASSERT_TRUE(QFile::link(folder.path(), project + QStringLiteral("/storage/app/public")));
    EXPECT_EQ(storageOf(nlohmann::json::parse(
                  PHPFPMConfiguration::caddy(site, main, router, {}, {}, noHeaders).toStdString())),
              "");

    // Automatic debugging: health first on the main pool, then secrets, then the debug route.
    site.automaticDebugging = true;
    site.responseHeaders = {{QStringLiteral("X-Frame-Options"), QStringLiteral("DENY")}};
    EXPECT_EQ(test::failure([&] { PHPFPMConfiguration::caddy(site, main, router, {}, {}, noHeaders); }),
              QStringLiteral("Automatic debugging needs a separate PHP-FPM debug socket."));
    const QString marker = QStringLiteral("/tmp/w/breakpoints-active");
    for (const bool detect : {false, true}) {
        site.detectPhpStormBreakpoints = detect;
        document = nlohmann::json::parse(
            PHPFPMConfiguration::caddy(site, main, router, QStringLiteral("/tmp/w/debug.sock"), marker,
                                       SiteResponsePolicy::caddyHandlers(site.responseHeaders))
                .toStdString());
        const nlohmann::json &debugRoutes =
            document.at("apps").at("http").at("servers").at("site").at("routes");
        ASSERT_EQ(debugRoutes.size(), 4u);
        EXPECT_EQ(debugRoutes[0].at("match")[0].at("path")[0],
                  "/__kiv_health_e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
        EXPECT_EQ(debugRoutes[0].at("handle").back().at("upstreams")[0].at("dial"), "unix//tmp/w/fpm.sock");
        EXPECT_EQ(debugRoutes[2].at("match").size(), detect ? 9u : 8u);
        EXPECT_EQ(debugRoutes[2].at("handle").back().at("upstreams")[0].at("dial"), "unix//tmp/w/debug.sock");
        for (const nlohmann::json &route : {debugRoutes[0], debugRoutes[2], debugRoutes[3]}) {
            EXPECT_EQ(route.at("handle").size(), 2u);
            EXPECT_EQ(route.at("handle")[0].at("handler"), "headers");
        }
    }
    EXPECT_EQ(
        document.at("apps").at("http").at("servers").at("site").at("routes")[2].at("match").back().at("file"),
        (nlohmann::json{{"root", "/tmp/w"}, {"try_files", {"breakpoints-active"}}}));
}

} // namespace
} // namespace kiv
