// Runs one version migration the way the app does (its own registry over the data root, a review,
// then the migration) so that a test can end this process at a crash point of the migration.
// Arguments: data root, base64 Ed25519 public key, source UUID, destination name, destination
// port. Exit status 0 when migrated.
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QUuid>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace {

int migrate(const QStringList &arguments)
{
    using namespace kiv;
    if (arguments.size() != 6) {
        std::fprintf(stderr, "usage: migration-child <root> <public key> <source> <name> <port>\n");
        return 2;
    }
    const QString root = arguments[1];
    // Everything the migration runs is installed already: nothing is downloaded.
    const PrebuiltServiceDownload::Configuration configuration{
        .origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
        .publicKey = QByteArray::fromBase64(arguments[2].toLatin1())};
    try {
        PackagedServiceEngines engines(root, configuration);
        ServiceManager services(ServiceManager::Context{.root = DataRoot(root), .engines = &engines});
        ServiceMigrationManager manager(&services, configuration);
        const QUuid id(arguments[3]);
        const auto source =
            std::find_if(services.instances().begin(), services.instances().end(),
                         [&id](const ServiceInstance &instance) { return instance.id == id; });
        if (source == services.instances().end()) {
            throw KIVError(QStringLiteral("The source service is not registered."));
        }
        const ServiceMigrationReview review =
            syncWait(manager.review(*source, QStringLiteral("Default"), arguments[4], arguments[5].toInt()));
        syncWait(manager.migrate(review));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", describeError(error).toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    const QCoreApplication application(argc, argv);
    const int status = migrate(QCoreApplication::arguments());
    // As the app does when it quits: what the run handed to deleteLater goes, and the threads of
    // the pools end, while the application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
