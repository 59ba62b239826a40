// The start of a site through the whole pipeline (record checks, generation, port probe, the
// server, the readiness probe) until the site answers a request: a static site on the built-in
// server, a proxy site, whose caddy is validated and started as a PHP site's gateway is, and a PHP
// site on Debian's php8.2-fpm (its configuration test, the pool, the gateway, readiness).
// Against opening a bare loopback listener and answering one request on it, the floor of any start.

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

#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/serving/LoopbackListener.h"
#include "core/serving/SiteStaticServer.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteServingRules.h"

namespace {

quint16 freePort()
{
    kiv::LoopbackListener probe = kiv::LoopbackListener::listen(0, 1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(probe.socket.get(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

/// Sends one GET and reads the answer to its end; throws when nothing answers.
void answeredRequest(quint16 port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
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
    site.port = freePort();
    manager.update(site);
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
    const quint16 upstreamPort = freePort();
    kiv::SiteStaticServer upstream(workspace.blog(), upstreamPort, false, {}, false);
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
    measureStarts(state, workspace.manager, workspace.manager.link(workspace.folder.filePath(QStringLiteral("shop"))),
                  options);
}
BENCHMARK(phpSiteStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void bareListenerStart(benchmark::State &state)
{
    const quint16 port = freePort();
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
