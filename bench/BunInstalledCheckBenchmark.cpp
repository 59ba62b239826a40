// Cost of the check made before every run of a managed Bun, on a real Bun (the npm registry's
// Linux build, fetched and cached by the test kit): the whole check, its inventory alone, the
// plain SHA-256 of the program, which bounds what any inventory of it can cost, and the peak
// memory the whole check adds to the process.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/foundation/Sha256.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/TestSigningKey.h"

namespace {

using namespace kiv;
namespace Fixture = test::BunPackageFixture;

/// An installed real Bun in a private data root, with its receipt, as an install leaves it.
struct InstalledBun
{
    QTemporaryDir root;
    test::TestSigningKey key;
    PrebuiltBunDownload::Configuration configuration;
    QString versionFolder;
    QString program;

    InstalledBun()
    {
        const Fixture::RealBun bun = Fixture::realBun();
        const PrebuiltBunDownload::Package package =
            Fixture::describe(bun.tree, bun.archiveFile, bun.version).package;
        configuration = {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                         .publicKey = key.publicKey()};
        versionFolder = root.filePath(QStringLiteral("runtimes/bun/") + bun.version);
        program = versionFolder + QStringLiteral("/bin/bun");
        QDirIterator files(bun.tree, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString source = files.next();
            const QString target = versionFolder + u'/' + QDir(bun.tree).relativeFilePath(source);
            QDir().mkpath(QFileInfo(target).path());
            QFile::copy(source, target);
        }
        QDirIterator folders(root.path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (folders.hasNext()) {
            chmod(QFile::encodeName(folders.next()).constData(), 0700);
        }
        const PrebuiltBunDownload::Receipt receipt{
            .packageID = package.id,
            .signedManifest = key.envelope(Fixture::payload(Fixture::manifest({package}))),
        };
        QFile file(versionFolder + QStringLiteral("/receipt.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(nlohmann::json(receipt).dump()));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    static const InstalledBun &shared()
    {
        static const InstalledBun installed;
        return installed;
    }
};

void installedCheck(benchmark::State &state)
{
    const InstalledBun &bun = InstalledBun::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            PrebuiltBunDownload::installed(bun.program, bun.root.path(), bun.configuration));
    }
}
BENCHMARK(installedCheck)->Unit(benchmark::kMillisecond);

/// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB.
long statusKiB(const std::string &key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return -1;
}

/// Starts the high-water mark of resident memory again from what is resident now.
void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// The first check in this process, measured in `main` before any other: what a run of a managed
/// Bun pays when nothing of the check is warm yet.
double firstCheckPeakAboveBaselineMB = 0;

void installedCheckPeakMemory(benchmark::State &state)
{
    const InstalledBun &bun = InstalledBun::shared();
    // The first check pays for one-time set-up (OpenSSL, static tables): not part of any run.
    benchmark::DoNotOptimize(PrebuiltBunDownload::installed(bun.program, bun.root.path(), bun.configuration));
    long largestAboveBaseline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeakResident();
        const long baseline = statusKiB("VmRSS:");
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            PrebuiltBunDownload::installed(bun.program, bun.root.path(), bun.configuration));
        state.PauseTiming();
        largestAboveBaseline = std::max(largestAboveBaseline, statusKiB("VmHWM:") - baseline);
        state.ResumeTiming();
    }
    state.counters["peakAboveBaselineMB"] = static_cast<double>(largestAboveBaseline) / 1024.0;
    state.counters["firstCheckPeakAboveBaselineMB"] = firstCheckPeakAboveBaselineMB;
}
BENCHMARK(installedCheckPeakMemory)->Unit(benchmark::kMillisecond);

void inventoryOnly(benchmark::State &state)
{
    const InstalledBun &bun = InstalledBun::shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PrebuiltBunDownload::fileDigests(bun.versionFolder));
    }
}
BENCHMARK(inventoryOnly)->Unit(benchmark::kMillisecond);

void programDigestOnly(benchmark::State &state)
{
    const InstalledBun &bun = InstalledBun::shared();
    QFile file(bun.program);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Sha256::hexDigest(bytes));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(programDigestOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    try {
        const InstalledBun &bun = InstalledBun::shared();
        resetPeakResident();
        const long baseline = statusKiB("VmRSS:");
        (void)PrebuiltBunDownload::installed(bun.program, bun.root.path(), bun.configuration);
        firstCheckPeakAboveBaselineMB = static_cast<double>(statusKiB("VmHWM:") - baseline) / 1024.0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
