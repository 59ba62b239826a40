// Proving an archive's listings against producing them: the check must stay a small part of
// what tar itself spends on a package of the largest accepted size.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "package-kit/archives/TarArchiveWriter.h"

namespace {

using kiv::test::TarEntry;

constexpr int filesPerFolder = 100;
constexpr std::int64_t unpackLimit = 400'000'000;

/// A package of `count` entries: folders of 100 files each, one link in every folder.
const QString &archiveWith(int count)
{
    static QTemporaryDir folder;
    static std::map<int, QString> archives;
    QString &path = archives[count];
    if (path.isEmpty()) {
        std::vector<TarEntry> entries;
        entries.reserve(count);
        for (int index = 0; static_cast<int>(entries.size()) < count; ++index) {
            const QByteArray folderName = "package/lib/d" + QByteArray::number(index / filesPerFolder) + '/';
            if (index % filesPerFolder == 0) {
                entries.push_back({.name = folderName, .type = TarEntry::Type::Directory, .mode = 0755});
            } else if (index % filesPerFolder == 1) {
                entries.push_back({.name = folderName + "current",
                                   .type = TarEntry::Type::SymbolicLink,
                                   .linkTarget = "../d0/f2"});
            } else {
                entries.push_back({.name = folderName + 'f' + QByteArray::number(index % filesPerFolder),
                                   .content = QByteArray::number(index)});
            }
        }
        path = folder.filePath(QString("package-%1.tar.gz").arg(count));
        kiv::test::writeTarArchive(path, entries);
    }
    return path;
}

kiv::ProcessResult listing(const QString &archive, QStringList arguments)
{
    arguments.append(archive);
    kiv::ProcessRunner::Request request{
        .executable = QStringLiteral("/usr/bin/bsdtar"),
        .arguments = arguments,
        .environment = {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}},
        .timeout = 90,
        .outputLimit = 16'000'000,
    };
    return kiv::syncWait(kiv::ProcessRunner::run(std::move(request), kiv::CancellationToken()))
        .requireSuccess();
}

void validateListing(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const QString archive = archiveWith(count);
    const QString names = listing(archive, {"-tf"}).stdout;
    const QString verbose = listing(archive, {"--numeric-owner", "-tvf"}).stdout;
    for (auto _ : state) {
        try {
            kiv::TrustedExtraction::validateArchive(names, verbose, unpackLimit);
        } catch (const kiv::KIVError &) {
            // 100,000 entries are one too many: the refusal itself is what is timed then.
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void verboseListingByTar(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const QString archive = archiveWith(count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(listing(archive, {"--numeric-owner", "-tvf"}));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

/// Listings made to be expensive to prove: 24 links, each with a target `depth` folders deep that
/// the archive does not hold. Resolving each component afresh made such a proof quadratic.
void validateLinkHeavyListing(benchmark::State &state)
{
    const int depth = static_cast<int>(state.range(0));
    QString target = "d";
    for (int index = 1; index < depth; ++index) {
        target += "/d";
    }
    QString names = "d/\n";
    QString verbose = "drwxr-xr-x  0 0      0           0 Jan  1  1970 d/\n";
    for (int index = 0; index < 24; ++index) {
        const QString link = QString("l%1").arg(index);
        names += link + '\n';
        verbose += "lrwxr-xr-x  0 0      0           0 Jan  1  1970 " + link + " -> " + target + '\n';
    }
    for (auto _ : state) {
        kiv::TrustedExtraction::validateArchive(names, verbose, unpackLimit);
    }
    state.SetItemsProcessed(state.iterations() * 24 * depth);
}

} // namespace

BENCHMARK(validateLinkHeavyListing)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(validateListing)->Arg(99'999)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(verboseListingByTar)->Arg(99'999)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
