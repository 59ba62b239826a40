// The tail of a 1 GB log as the log browser reads it (the last 100,000 bytes, split into entries
// with their levels), against `tail -c 100000` on the same file, and the poll of an unchanged
// file. The page cache is warm for all; the paired run alternates the two reads.

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/inspector/InspectorLogReader.h"
#include "core/inspector/InspectorLogs.h"

#include "PairedStarts.h"

namespace {

constexpr qint64 logSize = 1'000'000'000;

/// A 1 GB file whose last 8 MB are framework log entries with stack traces; the rest is a hole,
/// which neither reader touches.
struct BigLog
{
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("laravel.log"));

    BigLog()
    {
        QByteArray tail;
        for (int index = 0; tail.size() < 8'000'000; ++index) {
            tail += QByteArrayLiteral("[2026-12-15 10:00:00] local.ERROR: Undefined index ") +
                    QByteArray::number(index) +
                    QByteArrayLiteral(" {\"exception\":\"[object] (ErrorException(code: 0))\n[stacktrace]\n"
                                      "#0 /srv/app/app/Http/Controllers/HomeController.php(42): handle()\n"
                                      "#1 {main}\n\"}\n");
        }
        const int descriptor =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (descriptor < 0 || ::ftruncate(descriptor, logSize - tail.size()) != 0 ||
            ::lseek(descriptor, 0, SEEK_END) < 0 ||
            ::write(descriptor, tail.constData(), tail.size()) != tail.size()) {
            throw std::runtime_error("cannot write the benchmark log");
        }
        ::close(descriptor);
    }
};

BigLog &bigLog()
{
    static BigLog log;
    return log;
}

void kivTailWithEntries(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(kiv::InspectorLogs::read(bigLog().path, 100'000));
    }
}

/// One run of `tail -c 100000` to its end, its output taken; false when it failed.
bool runTail()
{
    QProcess tail;
    tail.start(QStringLiteral("tail"), {QStringLiteral("-c"), QStringLiteral("100000"), bigLog().path});
    if (!tail.waitForFinished(30'000) || tail.exitCode() != 0) {
        return false;
    }
    benchmark::DoNotOptimize(tail.readAllStandardOutput());
    return true;
}

void tailDashC(benchmark::State &state)
{
    for (auto _ : state) {
        if (!runTail()) {
            state.SkipWithError("tail failed");
            return;
        }
    }
}

/// KIV's tail and `tail -c`, one right after the other in each pair.
void kivTailAgainstTailDashC(benchmark::State &state)
{
    kiv::bench::measurePairs(
        state,
        [] {
            const kiv::bench::Clock::time_point begin = kiv::bench::Clock::now();
            benchmark::DoNotOptimize(kiv::InspectorLogs::read(bigLog().path, 100'000));
            return kiv::bench::millisecondsSince(begin);
        },
        [] {
            const kiv::bench::Clock::time_point begin = kiv::bench::Clock::now();
            if (!runTail()) {
                throw std::runtime_error("tail failed");
            }
            return kiv::bench::millisecondsSince(begin);
        });
}

void kivPollOfAnUnchangedLog(benchmark::State &state)
{
    kiv::InspectorLogReader reader(500'000);
    reader.readIfChanged(bigLog().path, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.readIfChanged(bigLog().path, false));
    }
}

} // namespace

BENCHMARK(kivTailWithEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(tailDashC)->Unit(benchmark::kMillisecond);
BENCHMARK(kivTailAgainstTailDashC)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK(kivPollOfAnUnchangedLog)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
