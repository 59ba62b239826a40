// Runs KIV's DNS server alone for bench/local-dns.sh: answers for the names listed one per line
// in a file, on 127.0.0.1 at the given port, until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include <QFile>
#include <QSet>
#include <QString>

#include "core/foundation/KIVError.h"
#include "core/routing/LocalDNSServer.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <names file>\n", argv[0]);
        return 64;
    }
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 66;
    }
    QSet<QString> names;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            names.insert(QString::fromUtf8(line.trimmed()));
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // before the serving thread inherits the mask

    kiv::LocalDNSServer server;
    try {
        server.start(static_cast<quint16>(QString::fromLocal8Bit(argv[1]).toUInt()), names);
    } catch (const kiv::KIVError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("serving %lld names on port %u\n", static_cast<long long>(names.size()), server.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
