// Starts one registered service the way the app does (its own registry over the data root) so that
// a test can end this process at a crash point of the start, such as an upgrade being tried.
// Arguments: data root, base64 Ed25519 public key, instance UUID. Exit status 0 when it runs.
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QUuid>

#include "core/foundation/DataRoot.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"

namespace {

int startService(const QStringList &arguments)
{
    using namespace kiv;
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: service-start-child <root> <public key> <instance>\n");
        return 2;
    }
    // What the start runs is installed already: nothing is downloaded.
    PackagedServiceEngines engines(arguments[1],
                                   {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                                    .publicKey = QByteArray::fromBase64(arguments[2].toLatin1())});
    ServiceManager services(ServiceManager::Context{.root = DataRoot(arguments[1]), .engines = &engines});
    const QUuid id(arguments[3]);
    const auto instance =
        std::find_if(services.instances().begin(), services.instances().end(),
                     [&id](const ServiceInstance &candidate) { return candidate.id == id; });
    if (instance == services.instances().end()) {
        std::fprintf(stderr, "The service is not registered.\n");
        return 1;
    }
    syncWait(services.start(*instance));
    const ServiceStatus status = services.status(id);
    if (!status.isRunning()) {
        std::fprintf(stderr, "%s\n", status.message.toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    const QCoreApplication application(argc, argv);
    const int status = startService(QCoreApplication::arguments());
    // As the app does when it quits: what the run handed to deleteLater goes, and the threads of
    // the pools end, while the application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
