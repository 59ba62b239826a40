// Parsing the largest Xdebug-style callgrind capture the reader accepts (a little under its
// 32,000,000-byte and 1,000,000-record limits), against callgrind_annotate (valgrind) on the same
// file, in the same run. Each side runs in a child process, so its peak resident memory is its
// own: reported as `peak_MB` beside the file's size `file_MB`.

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

namespace {

/// The largest capture the reader accepts, shaped like Xdebug's.
struct Capture
{
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("cachegrind.out.bench"));
    qint64 bytes = 0;

    Capture()
    {
        bytes = kiv::test::writeLargeCallgrindCapture(path);
    }
};

Capture &capture()
{
    static Capture shared;
    return shared;
}

/// Runs `work` in a child process and returns the child's peak resident memory in bytes.
template <typename Work>
long childPeak(Work work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measured child failed");
    }
    return usage.ru_maxrss * 1024;
}

void report(benchmark::State &state, long peak)
{
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["file_MB"] = double(capture().bytes) / 1e6;
}

void BM_KIVParse(benchmark::State &state)
{
    const QString path = capture().path;
    long peak = 0;
    for (auto _ : state) {
        peak = childPeak([&path] {
            // What the reader does after the size check: the file parsed a line at a time.
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                return false;
            }
            const kiv::InspectorProfile profile = kiv::InspectorProfiler::parse(file);
            return !profile.functions.empty();
        });
    }
    report(state, peak);
}
BENCHMARK(BM_KIVParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CallgrindAnnotate(benchmark::State &state)
{
    const QByteArray path = QFile::encodeName(capture().path);
    long peak = 0;
    for (auto _ : state) {
        peak = childPeak([&path] {
            std::freopen("/dev/null", "w", stdout);
            ::execlp("callgrind_annotate", "callgrind_annotate", "--inclusive=yes", path.constData(),
                     static_cast<char *>(nullptr));
            return false;
        });
    }
    report(state, peak);
}
BENCHMARK(BM_CallgrindAnnotate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
