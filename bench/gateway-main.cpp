// Runs KIV's local routing (the shared gateway and the DNS server) for plain-HTTP sites until
// SIGTERM or SIGINT, so that bench/gateway-latency.sh can compare requests through the gateway
// with requests straight to each site's port.
//   kiv-bench-gateway <data root> <http port> <https port> <dns port> <site host> <site port>...

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalRoutingManager.h"

int main(int argc, char **argv)
{
    if (argc < 7 || argc % 2 != 1) {
        std::fprintf(stderr,
                     "usage: %s <data root> <http port> <https port> <dns port> <site host> <site port>...\n",
                     argv[0]);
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

    const auto number = [argv](int index) { return QByteArray(argv[index]).toLongLong(); };
    kiv::LocalRoutingManager manager(kiv::LocalRoutingManager::Context{
        .root = kiv::DataRoot(QString::fromLocal8Bit(argv[1])),
        .ports = kiv::LocalRoutingPorts::make(number(2), number(3), static_cast<std::uint16_t>(number(4))),
    });
    std::vector<kiv::Site> sites;
    std::set<QUuid> running;
    for (int index = 5; index + 1 < argc; index += 2) {
        kiv::Site site;
        site.id = QUuid::createUuid();
        site.name = QStringLiteral("bench-%1").arg(index);
        site.localHost = QString::fromLocal8Bit(argv[index]);
        site.port = number(index + 1);
        running.insert(site.id);
        sites.push_back(site);
    }
    try {
        kiv::syncWait(manager.start(sites, running));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", kiv::describeError(error).toLocal8Bit().constData());
        return 1;
    }
    std::printf("routing\n");
    std::fflush(stdout);
    const int status = application.exec();
    kiv::syncWait(manager.stop());
    return status;
}
