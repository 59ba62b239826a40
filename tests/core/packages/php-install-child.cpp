// Runs one local PHP update the way the app does (read the package file, import it, install the
// runtime with the selection bound) so that a test can kill this process at any moment.
// Arguments: data root, package file, base64 Ed25519 public key. Exit status 0 when installed.
#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/PrebuiltPHPLocalBundle.h"

namespace {

int install(const QStringList &arguments)
{
    using namespace kiv;
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: php-install-child <root> <package file> <public key>\n");
        return 2;
    }
    const QString root = arguments[1];
    ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                          .publicKey = QByteArray::fromBase64(arguments[3].toLatin1())},
    };
    try {
        const PrebuiltPHPLocalBundle::Verified verified = syncWait(PrebuiltPHPLocalBundle::read(
            arguments[2], sources.configuration, QDateTime::currentDateTimeUtc(), CancellationToken()));
        const PrebuiltPHPDownload::Kit kit =
            syncWait(PrebuiltPHPDownload::importLocal(verified.package, verified.signedData, verified.archive,
                                                      root, sources.configuration, CancellationToken()));
        sources.localSelection = PrebuiltPHPDownload::LocalSelection{
            .root = root, .version = kit.package.phpVersion, .packageID = kit.package.id};
        const ManagedPHPCatalog::Package package{.version = kit.package.phpVersion,
                                                 .architecture = ManagedPHPCatalog::architecture(),
                                                 .publishedPackageID = kit.package.id};
        syncWait(ManagedPHPInstaller::install(package, root, {}, sources, CancellationToken()));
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
    const int status = install(QCoreApplication::arguments());
    // As the app does when it quits: what the run handed to deleteLater goes, and the threads of
    // the pools end, while the application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
