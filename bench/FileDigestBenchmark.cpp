// The file-digest walk of a package folder of about 300 MB, shaped like an unpacked PHP package
// (two large programs, extension modules, libraries and many small licence notices), against
// `sha256sum` over the same files in one run. The page cache is warm for both.

#include <cstring>
#include <random>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/php/ManagedPHPExtensionSupport.h"

namespace {

struct PackageFolder
{
    QTemporaryDir folder;
    QStringList files;
    qint64 bytes = 0;

    PackageFolder()
    {
        std::mt19937_64 random(42);
        const auto write = [this, &random](const QString &relative, qint64 size) {
            const QString path = folder.filePath(relative);
            QDir().mkpath(QFileInfo(path).path());
            QByteArray content(size, Qt::Uninitialized);
            for (qint64 at = 0; at + 8 <= size; at += 8) {
                const std::uint64_t value = random();
                std::memcpy(content.data() + at, &value, 8);
            }
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != size) {
                throw std::runtime_error("cannot write the benchmark package");
            }
            files << path;
            bytes += size;
        };
        write(QStringLiteral("bin/php"), 70'000'000);
        write(QStringLiteral("bin/php-fpm"), 70'000'000);
        for (int index = 0; index < 10; ++index) {
            write(QStringLiteral("modules/module%1.so").arg(index), 8'000'000);
        }
        for (int index = 0; index < 40; ++index) {
            write(QStringLiteral("lib/library%1.so").arg(index), 2'000'000);
        }
        for (int index = 0; index < 400; ++index) {
            write(QStringLiteral("licenses/notice%1.txt").arg(index), 1'000 + index);
        }
    }
};

PackageFolder &package()
{
    static PackageFolder folder;
    return folder;
}

void fileDigestWalk(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::ManagedPHPKit::fileDigests(package().folder.path()));
    }
    state.SetBytesProcessed(state.iterations() * package().bytes);
    state.counters["files"] = static_cast<double>(package().files.size());
}

void sha256sumOfTheSameFiles(benchmark::State &state)
{
    for (auto _ : state) {
        QProcess sha256sum;
        sha256sum.start(QStringLiteral("sha256sum"), package().files);
        if (!sha256sum.waitForFinished(120'000) || sha256sum.exitCode() != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        benchmark::DoNotOptimize(sha256sum.readAllStandardOutput());
    }
    state.SetBytesProcessed(state.iterations() * package().bytes);
}

BENCHMARK(fileDigestWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    package(); // written once, before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
