// Serves one folder with the built-in static site server until SIGTERM or SIGINT, so that
// bench/static-server.sh can load it with wrk beside caddy's file server.
//   kiv-bench-static-server <folder> <port>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "core/foundation/KIVError.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SiteStaticServer.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <port>\n", argv[0]);
        return 64;
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    QCoreApplication application(argc, argv);
    const int signals = signalfd(-1, &stopping, SFD_CLOEXEC);
    QSocketNotifier stopNotifier(signals, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);

    // The benchmark clients ask for loopback and for site.test.
    kiv::SiteStaticServer server(
        QString::fromLocal8Bit(argv[1]), QByteArray(argv[2]).toInt(), false, {}, false,
        std::make_shared<kiv::SiteAcceptedHosts>(QStringList{QStringLiteral("site.test")}));
    try {
        server.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", kiv::describeError(error).toLocal8Bit().constData());
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    return application.exec();
}
