// Parsing the largest Xdebug-style callgrind capture the reader accepts (a little under its
// 32,000,000-byte and 1,000,000-record limits), against callgrind_annotate (valgrind) on the same
// file, in the same run, pairs alternated. Each side runs in a child process, so its peak resident
// memory is its own: reported as `kiv_peak_MB` and `annotate_peak_MB` beside the file's size
// `file_MB`.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "LargeCallgrindCapture.h"
#include "core/profiling/InspectorProfiler.h"

#include "PairedStarts.h"

namespace {

/// The largest capture the reader accepts, shaped like Xdebug's.
struct Capture
{
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("cachegrind.out.bench"));
    qint64 bytes = 0;

    Capture() { bytes = kiv::test::writeLargeCallgrindCapture(path); }
};

Capture &capture()
{
    static Capture shared;
    return shared;
}

/// Runs `work` in a child process and returns the child's peak resident memory in bytes.
template <typename Work> long childPeak(Work work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measured child failed");
    }
    return usage.ru_maxrss * 1024;
}

/// The milliseconds `work` takes in a child process, and the child's peak resident memory.
template <typename Work> double timedChild(Work work, long &peak)
{
    const kiv::bench::Clock::time_point begin = kiv::bench::Clock::now();
    peak = childPeak(work);
    return kiv::bench::millisecondsSince(begin);
}

bool parseWithKIV(const QString &path)
{
    // What the reader does after the size check: the file parsed as it is read.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const kiv::InspectorProfile profile = kiv::InspectorProfiler::parse(file);
    return !profile.functions.empty();
}

bool parseWithCallgrindAnnotate(const QByteArray &path)
{
    std::freopen("/dev/null", "w", stdout);
    ::execlp("callgrind_annotate", "callgrind_annotate", "--inclusive=yes", path.constData(),
             static_cast<char *>(nullptr));
    return false;
}

/// KIV's reader and callgrind_annotate on the same file, one right after the other in each pair.
void BM_ParseAgainstCallgrindAnnotate(benchmark::State &state)
{
    const QString path = capture().path;
    const QByteArray encoded = QFile::encodeName(path);
    long kivPeak = 0;
    long annotatePeak = 0;
    kiv::bench::measurePairs(
        state, [&] { return timedChild([&path] { return parseWithKIV(path); }, kivPeak); },
        [&] { return timedChild([&encoded] { return parseWithCallgrindAnnotate(encoded); }, annotatePeak); });
    state.counters["kiv_peak_MB"] = double(kivPeak) / 1e6;
    state.counters["annotate_peak_MB"] = double(annotatePeak) / 1e6;
    state.counters["file_MB"] = double(capture().bytes) / 1e6;
}
BENCHMARK(BM_ParseAgainstCallgrindAnnotate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
