// The file check of an installed service package against the same work done by `sha256sum`: the
// MariaDB test package (Debian's mariadbd and three clients) is installed through the loopback
// package host, then its payload is verified file by file against the signed inventory.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/foundation/SyncWait.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/packages/services/ServicePackageFiles.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"

namespace {

using namespace kiv;
namespace Fixture = test::ServicePackageFixture;

struct InstalledMariaDB
{
    QTemporaryDir dataRoot;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    PrebuiltServiceDownload::Configuration configuration{.origin = origin.origin(),
                                                         .publicKey = key.publicKey()};
    PrebuiltServiceDownload::InstalledRuntime runtime = install();
    std::int64_t bytes = 0;
    QStringList files;

    InstalledMariaDB()
    {
        for (const auto &[path, digest] : runtime.package.files) {
            files.append(runtime.root + u'/' + path);
            bytes += QFileInfo(files.back()).size();
        }
    }

    PrebuiltServiceDownload::InstalledRuntime install()
    {
        const Fixture::EnginePackage &engine = Fixture::mariaDB();
        Fixture::publish(origin, engine);
        Fixture::publishCatalogue(origin, key, {engine.package});
        return syncWait(PrebuiltServiceDownload::install(ServiceKind::mariaDB, QStringLiteral("Default"),
                                                         std::nullopt, dataRoot.path(), configuration,
                                                         origin.sessionConfiguration(), {}, {}));
    }

    static InstalledMariaDB &shared()
    {
        static InstalledMariaDB installed;
        return installed;
    }
};

/// The digest walk alone: every file hashed and compared with the signed inventory.
void verifyInstalledMariaDB(benchmark::State &state)
{
    InstalledMariaDB &installed = InstalledMariaDB::shared();
    for (auto _ : state) {
        ServicePackageFiles::verify(installed.runtime.root, installed.runtime.package);
    }
    state.SetBytesProcessed(state.iterations() * installed.bytes);
    state.counters["files"] = static_cast<double>(installed.files.size());
}
BENCHMARK(verifyInstalledMariaDB)->Unit(benchmark::kMillisecond)->UseRealTime();

/// What a service start pays the first time: the receipt's catalogue verified again, the digest
/// walk, and the ELF check of the server and its clients.
void loadInstalledMariaDBWithFileCheck(benchmark::State &state)
{
    InstalledMariaDB &installed = InstalledMariaDB::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            PrebuiltServiceDownload::installed(installed.runtime.package.id, ServiceKind::mariaDB,
                                               installed.dataRoot.path(), true, installed.configuration));
    }
    state.SetBytesProcessed(state.iterations() * installed.bytes);
}
BENCHMARK(loadInstalledMariaDBWithFileCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

/// `sha256sum` over the same files, process start included, as a shell check would run it.
void sha256sumOfTheSameFiles(benchmark::State &state)
{
    InstalledMariaDB &installed = InstalledMariaDB::shared();
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/sha256sum"), installed.files);
        if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
        benchmark::DoNotOptimize(process.readAllStandardOutput());
    }
    state.SetBytesProcessed(state.iterations() * installed.bytes);
}
BENCHMARK(sha256sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
