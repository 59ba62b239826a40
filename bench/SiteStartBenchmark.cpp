// The start of a site through the whole pipeline (record checks, generation, port probe, the
// server, the readiness probe) until the site answers a request: a static site on the built-in
// server, a proxy site, whose caddy is validated and started as a PHP site's gateway is, and a PHP
// site on Debian's php8.2-fpm (its configuration test, the pool, the gateway, readiness).
// Against opening a bare loopback listener and answering one request on it, the floor of any start.
// The PHP site is also paired, in the same run and alternating, with the same php-fpm and caddy
// started by hand with the configuration KIV wrote: the first start of a new manager over a data
// root that remembers no check, the first start of a new session (a new manager over the data
// root the session before left) and a restart, each against the by-hand start right after it. The counters
// give both means, their ratio and the load average before and after.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "PairedStarts.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/php/PHPSiteSupport.h"
#include "core/serving/LoopbackListener.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SitePHPArguments.h"
#include "core/serving/SiteServerAccount.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/SiteGateway.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"

namespace {

/// A connected loopback TCP socket to `port`, or -1 when nothing listens there.
int connectedLoopback(quint16 port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

/// Sends one GET and reads the answer to its end; throws when nothing answers.
void answeredRequest(quint16 port)
{
    const int client = connectedLoopback(port);
    if (client < 0) {
        throw std::runtime_error("nothing answers");
    }
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(client, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
}

/// A folder with one page, and a manager over a data root beside it; with PHP, the manager
/// starts PHP sites the way the app does.
struct Workspace
{
    QTemporaryDir folder;
    kiv::SiteManager manager;

    explicit Workspace(bool withPHP = false)
        : manager(context(folder, withPHP))
    {
        // As root a PHP site's servers run as the project's account, which passes through here.
        kiv::test::letSiteAccountsPass(folder.path());
        QDir(folder.path()).mkpath(QStringLiteral("blog"));
        QFile index(folder.filePath(QStringLiteral("blog/index.html")));
        index.open(QIODevice::WriteOnly);
        index.write("<h1>blog</h1>");
    }
    QString blog() const { return folder.filePath(QStringLiteral("blog")); }

    static kiv::SiteManager::Context context(const QTemporaryDir &folder, bool withPHP)
    {
        kiv::SiteManager::Context context{.root = kiv::DataRoot(folder.filePath(QStringLiteral("root"))),
                                          .serving = kiv::SiteServingRules::standard()};
        if (withPHP) {
            context.php = kiv::PHPSiteSupport::make({});
        }
        return context;
    }
};

void measureStarts(benchmark::State &state, kiv::SiteManager &manager, kiv::Site site,
                   const kiv::SiteStartOptions &options = {})
{
    site.port = kiv::test::freeLoopbackPort();
    kiv::syncWait(manager.updateInBackground(site));
    for (auto _ : state) {
        kiv::syncWait(manager.start(site, options));
        answeredRequest(static_cast<quint16>(site.port));
        state.PauseTiming();
        manager.stop(site, false);
        kiv::syncWait(kiv::SiteManager::waitForProcessCleanup());
        QCoreApplication::processEvents(); // lets the stopped server go
        state.ResumeTiming();
    }
}

void staticSiteStart(benchmark::State &state)
{
    Workspace workspace;
    measureStarts(state, workspace.manager, workspace.manager.link(workspace.blog()));
}
BENCHMARK(staticSiteStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void proxySiteStart(benchmark::State &state)
{
    Workspace workspace;
    const quint16 upstreamPort = kiv::test::freeLoopbackPort();
    kiv::SiteStaticServer upstream(workspace.blog(), upstreamPort, false, {}, false,
                                   std::make_shared<kiv::SiteAcceptedHosts>(QStringList()));
    upstream.start();
    measureStarts(state, workspace.manager,
                  workspace.manager.linkProxy(QStringLiteral("api"),
                                              QStringLiteral("http://127.0.0.1:%1").arg(upstreamPort)));
}
BENCHMARK(proxySiteStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void phpSiteStart(benchmark::State &state)
{
    Workspace workspace(true);
    QDir(workspace.folder.path()).mkpath(QStringLiteral("shop"));
    QFile index(workspace.folder.filePath(QStringLiteral("shop/index.php")));
    index.open(QIODevice::WriteOnly);
    index.write("<?php echo 'ok';");
    index.close();
    kiv::SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    measureStarts(state, workspace.manager,
                  workspace.manager.link(workspace.folder.filePath(QStringLiteral("shop"))), options);
}
BENCHMARK(phpSiteStart)->Unit(benchmark::kMillisecond)->UseRealTime();

using kiv::bench::Clock;
using kiv::bench::millisecondsSince;

/// The status of one HEAD request for `path`, or 0 when nothing answered.
int headStatus(quint16 port, const QByteArray &path)
{
    const int client = connectedLoopback(port);
    if (client < 0) {
        return 0;
    }
    const QByteArray request = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(client, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    char buffer[64] = {};
    const ssize_t got = ::recv(client, buffer, sizeof buffer - 1, MSG_WAITALL);
    ::close(client);
    // "HTTP/1.1 204 ..."
    return got >= 12 ? QByteArray(buffer + 9, 3).toInt() : 0;
}

pid_t spawn(const QString &program, const QStringList &arguments, const kiv::EnvironmentMap &environment,
            const QString &directory)
{
    std::vector<QByteArray> argumentTexts{QFile::encodeName(program)};
    for (const QString &argument : arguments) {
        argumentTexts.push_back(argument.toUtf8());
    }
    std::vector<QByteArray> environmentTexts = kiv::environmentEntries(environment);
    std::vector<char *> argv = kiv::nullTerminatedPointers(argumentTexts);
    std::vector<char *> envp = kiv::nullTerminatedPointers(environmentTexts);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(directory).constData());
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + program.toStdString());
    }
    return pid;
}

void stopProcess(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

/// A PHP site on Debian's php8.2-fpm, started through KIV, and the same two servers started by
/// hand from the files KIV wrote for its first start: the same pool file and environment
/// (KIV's child environment with the profile's variables), the same gateway document and
/// environment, in a workspace of the same path made the way KIV makes it.
class PHPSitePair
{
public:
    PHPSitePair()
    {
        kiv::test::letSiteAccountsPass(m_folder.path());
        QDir(m_folder.path()).mkpath(QStringLiteral("shop"));
        QFile index(m_folder.filePath(QStringLiteral("shop/index.php")));
        index.open(QIODevice::WriteOnly);
        index.write("<?php echo 'ok';");
        index.close();
        m_options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
        renewManager();
        m_site = m_manager->link(m_folder.filePath(QStringLiteral("shop")));
        m_site.port = kiv::test::freeLoopbackPort();
        kiv::syncWait(m_manager->updateInBackground(m_site));

        kiv::syncWait(m_manager->start(m_site, m_options));
        captureHandStart();
        stopKIV();
    }
    ~PHPSitePair() { stopKIV(); }

    /// A new manager, as after the app's launch; `forgetChecks` also removes the checks earlier
    /// sessions remembered in the data root, as at the very first start of the site's programs.
    void renewManager(bool forgetChecks = true)
    {
        m_manager.reset();
        if (forgetChecks) {
            QFile::remove(root().programChecks());
        }
        kiv::SiteManager::Context context{.root = root(), .serving = kiv::SiteServingRules::standard()};
        context.php = kiv::PHPSiteSupport::make({});
        m_manager = std::make_unique<kiv::SiteManager>(context);
    }

    double startKIV()
    {
        const Clock::time_point begin = Clock::now();
        kiv::syncWait(m_manager->start(m_site, m_options));
        const double elapsed = millisecondsSince(begin);
        stopKIV();
        return elapsed;
    }

    double startByHand()
    {
        QDir().mkpath(m_workspace);
        ::chmod(QFile::encodeName(m_workspace).constData(), 0700);
        QFile router(m_workspace + QStringLiteral("/router.php"));
        router.open(QIODevice::WriteOnly);
        router.write(m_router);
        router.close();
        if (m_account) {
            // As root PHP-FPM's workers run as the project's account, which must reach the router
            // as it reaches KIV's.
            kiv::SiteServerAccount::shareStart(m_workspace, {}, {router.fileName()}, *m_account);
        }
        const QString socket = m_workspace + QStringLiteral("/fpm.sock");

        const Clock::time_point begin = Clock::now();
        const pid_t fpm = spawn(m_fpm, m_fpmArguments, m_fpmEnvironment, m_site.path);
        while (!QFileInfo::exists(socket) && millisecondsSince(begin) < 5'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const pid_t caddy =
            spawn(m_gateway.executable, m_gateway.arguments, m_gatewayEnvironment, *m_gateway.directory);
        while (headStatus(static_cast<quint16>(m_site.port), m_healthPath) != 204 &&
               millisecondsSince(begin) < 10'000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double elapsed = millisecondsSince(begin);
        stopProcess(caddy);
        stopProcess(fpm);
        QDir(m_workspace).removeRecursively();
        return elapsed;
    }

private:
    kiv::DataRoot root() const { return kiv::DataRoot(m_folder.filePath(QStringLiteral("root"))); }

    void stopKIV()
    {
        if (m_manager) {
            m_manager->stop(m_site, false);
            kiv::syncWait(kiv::SiteManager::waitForProcessCleanup());
            QCoreApplication::processEvents();
        }
    }

    void captureHandStart()
    {
        const QString base = kiv::PHPFPMConfiguration::socketBase(kiv::currentEnvironment());
        const QStringList running =
            QDir(base).entryList({kiv::StoredJson::uuid(m_site.id) + QStringLiteral("-*")}, QDir::Dirs);
        if (running.size() != 1) {
            throw std::runtime_error("the running site's workspace was not found");
        }
        m_workspace = base + QLatin1Char('/') + running.first();
        QFile router(m_workspace + QStringLiteral("/router.php"));
        router.open(QIODevice::ReadOnly);
        m_router = router.readAll();

        // Copies beside the site folder: KIV rewrites its own on every start.
        const QString siteFolder = root().siteFolder(m_site.id);
        const QString pool = m_folder.filePath(QStringLiteral("php-fpm.conf"));
        const QString gateway = m_folder.filePath(QStringLiteral("fastcgi.json"));
        QFile::copy(siteFolder + QStringLiteral("/php-fpm.conf"), pool);
        QFile::copy(siteFolder + QStringLiteral("/fastcgi.json"), gateway);

        const QString php = *m_options.phpExecutable;
        m_fpm = kiv::PHPFPMConfiguration::executable(php);
        m_fpmArguments = kiv::SitePHPArguments::poolArguments(pool);
        m_fpmEnvironment = kiv::adjustedEnvironment(kiv::KIVPaths::processEnvironment(),
                                                    kiv::PHPConfiguration::environment(php, root()), {});
        m_gateway = kiv::SiteGateway::launch(root(), *kiv::KIVPaths::executable(QStringLiteral("caddy")),
                                             gateway, m_folder.filePath(QStringLiteral("by-hand.log")));
        m_gatewayEnvironment =
            kiv::adjustedEnvironment(kiv::KIVPaths::processEnvironment(), m_gateway.environment, {});
        m_healthPath = kiv::PHPFPMConfiguration::healthPath(m_site).toUtf8();
        m_account = kiv::SiteServerAccount::forProject(m_site.path);
    }

    QTemporaryDir m_folder;
    std::unique_ptr<kiv::SiteManager> m_manager;
    kiv::Site m_site;
    kiv::SiteStartOptions m_options;
    QString m_workspace;
    QByteArray m_router;
    QString m_fpm;
    QStringList m_fpmArguments;
    kiv::EnvironmentMap m_fpmEnvironment;
    kiv::SiteOwnedProcess::Launch m_gateway;
    kiv::EnvironmentMap m_gatewayEnvironment;
    QByteArray m_healthPath;
    std::optional<kiv::SiteServerAccount::Account> m_account;
};

/// Which start of the site's programs each KIV start of a pair is.
enum class KIVStart
{
    first,   ///< a new manager over a data root that remembers no check
    session, ///< a new manager over a data root that remembers the checks of the session before
    restart, ///< the same manager again
};

void measureSitePairs(benchmark::State &state, KIVStart start)
{
    PHPSitePair pair;
    kiv::bench::measurePairs(
        state,
        [&pair, start] {
            if (start != KIVStart::restart) {
                pair.renewManager(start == KIVStart::first);
            }
            return pair.startKIV();
        },
        [&pair] { return pair.startByHand(); });
}

void phpSiteFirstStartAgainstByHand(benchmark::State &state)
{
    measureSitePairs(state, KIVStart::first);
}
BENCHMARK(phpSiteFirstStartAgainstByHand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void phpSiteSessionStartAgainstByHand(benchmark::State &state)
{
    measureSitePairs(state, KIVStart::session);
}
BENCHMARK(phpSiteSessionStartAgainstByHand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void phpSiteRestartAgainstByHand(benchmark::State &state)
{
    measureSitePairs(state, KIVStart::restart);
}
BENCHMARK(phpSiteRestartAgainstByHand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void bareListenerStart(benchmark::State &state)
{
    const quint16 port = kiv::test::freeLoopbackPort();
    for (auto _ : state) {
        kiv::LoopbackListener listener = kiv::LoopbackListener::listen(port, 32);
        std::thread server([&listener] {
            const int connection = ::accept(listener.socket.get(), nullptr, nullptr);
            char buffer[1024];
            ::recv(connection, buffer, sizeof buffer, 0);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(connection, answer, sizeof answer - 1, MSG_NOSIGNAL);
            ::close(connection);
        });
        answeredRequest(port);
        server.join();
    }
}
BENCHMARK(bareListenerStart)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
