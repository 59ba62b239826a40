// The file-digest walk of a package folder of about 300 MB, shaped like an unpacked PHP package
// (two large programs, extension modules, libraries and many small licence notices), against
// `openssl dgst -sha256` and `sha256sum` over the same files in one run. The page cache is warm for
// all. The peak memory of each is measured by `/usr/bin/time` around its own process, so the 70 MB
// buffers that write the folder do not count.

#include <cstdio>
#include <cstdlib>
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

void opensslOfTheSameFiles(benchmark::State &state)
{
    QStringList arguments{QStringLiteral("dgst"), QStringLiteral("-sha256")};
    arguments += package().files;
    for (auto _ : state) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(120'000) || openssl.exitCode() != 0) {
            state.SkipWithError("openssl failed");
            return;
        }
        benchmark::DoNotOptimize(openssl.readAllStandardOutput());
    }
    state.SetBytesProcessed(state.iterations() * package().bytes);
}

/// The largest resident size, in KiB, of one run of `arguments` (the program first), with
/// `environment` added. Measured by `/usr/bin/time`, never by this process: Linux carries a
/// parent's peak into a child it starts (the child's peak is at least the parent's resident size
/// when it called exec), and this process holds the package's write buffers.
long childPeakKiB(const QStringList &arguments, const QByteArray &environment = {})
{
    QTemporaryDir folder;
    const QString report = folder.filePath(QStringLiteral("peak"));
    QProcess measured;
    measured.setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    if (!environment.isEmpty()) {
        const qsizetype equals = environment.indexOf('=');
        variables.insert(QString::fromLocal8Bit(environment.left(equals)),
                         QString::fromLocal8Bit(environment.mid(equals + 1)));
    }
    measured.setProcessEnvironment(variables);
    measured.start(QStringLiteral("/usr/bin/time"),
                   QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), report} +
                       arguments);
    if (!measured.waitForFinished(120'000) || measured.exitStatus() != QProcess::NormalExit ||
        measured.exitCode() != 0) {
        throw std::runtime_error("the measured program failed");
    }
    QFile peak(report);
    if (!peak.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("no peak was reported");
    }
    bool ok = false;
    const long kib = peak.readAll().trimmed().toLong(&ok);
    if (!ok) {
        throw std::runtime_error("the peak report is not a number");
    }
    return kib;
}

constexpr const char *walkOnlyVariable = "KIV_BENCH_DIGEST_FOLDER";

/// Peak memory of the walk in a process of its own, against the same process that only starts and
/// against openssl over the same files: the walk should add one read buffer, whatever the file sizes.
void peakMemory(benchmark::State &state)
{
    const QString self = QCoreApplication::applicationFilePath();
    QStringList openssl{QStringLiteral("openssl"), QStringLiteral("dgst"), QStringLiteral("-sha256")};
    openssl += package().files;
    long walk = 0;
    long idle = 0;
    long reference = 0;
    for (auto _ : state) {
        walk =
            childPeakKiB({self}, QByteArray(walkOnlyVariable) + '=' + package().folder.path().toLocal8Bit());
        idle = childPeakKiB({self}, QByteArray(walkOnlyVariable) + '=');
        reference = childPeakKiB(openssl);
    }
    state.counters["walk_peak_MiB"] = static_cast<double>(walk) / 1024;
    state.counters["idle_peak_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["openssl_peak_MiB"] = static_cast<double>(reference) / 1024;
}

BENCHMARK(fileDigestWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(opensslOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sha256sumOfTheSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(peakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // A child of `peakMemory`: one walk (or none, for the empty value) and nothing else.
    if (const char *folder = std::getenv(walkOnlyVariable)) {
        if (*folder != '\0') {
            benchmark::DoNotOptimize(kiv::ManagedPHPKit::fileDigests(QString::fromLocal8Bit(folder)));
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    package(); // written once, before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
