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

#include "core/profiling/InspectorProfiler.h"

#include "PairedStarts.h"

namespace {

/// A capture shaped like Xdebug's: compressed names, one block per function with its own cost
/// and the calls it made, two metrics. 2,000 functions in 200 files, each called from many places.
struct Capture
{
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("cachegrind.out.bench"));
    qint64 bytes = 0;

    Capture()
    {
        QByteArray text = "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.36)\ncmd: /srv/app/public/index.php\n"
                          "part: 1\npositions: line\n\nevents: Time_(10ns) Memory_(bytes)\n\n";
        constexpr int functions = 2'000;
        constexpr int files = 200;
        constexpr int records = 800'000;
        // Xdebug names a file or function in full where it first appears, by number afterwards.
        std::vector<bool> namedFiles(files), namedFunctions(functions);
        const auto file = [&](const char *key, int function) {
            const int index = function % files;
            QByteArray line = key + ("=(" + QByteArray::number(index + 1) + ")");
            if (!namedFiles[index]) {
                namedFiles[index] = true;
                line += " /srv/app/src/Module" + QByteArray::number(index) + "/Service.php";
            }
            return line + "\n";
        };
        const auto name = [&](const char *key, int function) {
            QByteArray line = key + ("=(" + QByteArray::number(function + 1) + ")");
            if (!namedFunctions[function]) {
                namedFunctions[function] = true;
                line += " App\\Module" + QByteArray::number(function % files) + "\\Service->handle" +
                        QByteArray::number(function);
            }
            return line + "\n";
        };
        int written = 0;
        for (int block = 0; written < records; ++block) {
            const int function = block % functions;
            text += file("fl", function) + name("fn", function);
            text += QByteArray::number(10 + block % 90) + " " + QByteArray::number(100 + block % 977) + " " +
                    QByteArray::number(block % 64) + "\n";
            ++written;
            // Each block calls the next three functions.
            for (int call = 1; call <= 3 && written < records; ++call) {
                const int callee = (function + call) % functions;
                text += file("cfl", callee) + name("cfn", callee) + "calls=1 0 0\n" +
                        QByteArray::number(20 + call) + " " + QByteArray::number(1'000 + (block * 7 + call) % 5'000) +
                        " 0\n";
                ++written;
            }
            text += "\n";
        }
        text += "summary: 123456789 0\n";
        if (text.size() >= kiv::InspectorProfiler::maximumBytes) {
            throw std::runtime_error("the capture grew past the reader's limit");
        }
        QFile output(path);
        if (!output.open(QIODevice::WriteOnly) || output.write(text) != text.size()) {
            throw std::runtime_error("the capture could not be written");
        }
        bytes = text.size();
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

/// The milliseconds `work` takes in a child process, and the child's peak resident memory.
template <typename Work>
double timedChild(Work work, long &peak)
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
