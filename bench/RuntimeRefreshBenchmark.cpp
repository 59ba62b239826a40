// A full runtime refresh (listing, merging, probing in parallel, defaults, inventory and shims)
// over three families and six installations, against the bare probe commands of the same six
// programs run one after another. Parallel probing should bring the refresh close to its slowest
// probe rather than the sum of all of them.
//
// The six: Debian's PHP and Node.js, a managed PHP (the PHP stand-in of the test kit), a managed
// Node.js (a copy of Debian's program), and the real Bun of the test kit both as a managed runtime
// and on a Bun folder. The managed Bun's receipt check is left out here (it is measured by
// kiv-bench-bun-installed-check); this compares the process work only.

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "FixturePrograms.h"
#include "core/foundation/SyncWait.h"
#include "core/runtimes/RuntimeDiscovery.h"
#include "core/runtimes/RuntimeManager.h"
#include "package-kit/BunPackageFixture.h"

namespace {

using namespace kiv;

void copyProgram(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile::copy(from, to);
    chmod(QFile::encodeName(to).constData(), 0755);
}

struct Machine
{
    QTemporaryDir folder;
    RuntimeContext context{.root = DataRoot(folder.filePath(QStringLiteral("data")))};
    /// Program and probe arguments, one per installation.
    std::vector<std::pair<QString, QStringList>> probes;

    Machine()
    {
        const test::BunPackageFixture::RealBun bun = test::BunPackageFixture::realBun();
        const QString managedPHP = context.root.file(QStringLiteral("runtimes/php/8.4.1/bin/php"));
        const QString managedNode = context.root.file(QStringLiteral("runtimes/node/18.19.0/bin/node"));
        const QString managedBun =
            context.root.file(QStringLiteral("runtimes/bun/") + bun.version + QStringLiteral("/bin/bun"));
        const QString externalBun = folder.filePath(QStringLiteral("bun/bin/bun"));
        copyProgram(QString::fromUtf8(test::phpStandInProgram), managedPHP);
        copyProgram(QStringLiteral("/usr/bin/node"), managedNode);
        copyProgram(bun.tree + QStringLiteral("/bin/bun"), managedBun);
        copyProgram(bun.tree + QStringLiteral("/bin/bun"), externalBun);

        context.home = folder.filePath(QStringLiteral("home"));
        context.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                               {QStringLiteral("KIV_HOME"), context.root.path()}};
        context.homebrewPrefixes = {};
        context.versionedPHPFolders = {};
        context.bunFolders = {folder.filePath(QStringLiteral("bun/bin"))};
        context.checkManagedBun = [version = bun.version](const QString &, const QString &) {
            return ManagedRuntimePackages::VerifiedBun{QStringLiteral("bench"), version};
        };

        const QStringList phpProbe{QStringLiteral("-n"), QStringLiteral("-r"),
                                   QStringLiteral("echo PHP_VERSION;")};
        const QStringList versionProbe{QStringLiteral("--version")};
        probes = {{QStringLiteral("/usr/bin/php"), phpProbe},
                  {managedPHP, phpProbe},
                  {QStringLiteral("/usr/bin/node"), versionProbe},
                  {managedNode, versionProbe},
                  {managedBun, versionProbe},
                  {externalBun, versionProbe}};
    }
};

Machine &machine()
{
    static Machine instance;
    return instance;
}

void refresh(benchmark::State &state)
{
    RuntimeManager manager(machine().context);
    syncWait(manager.refresh()); // the first pass writes launchers and shims; later ones find them
    if (manager.installations().size() != 6) {
        QStringList found;
        for (const RuntimeInstallation &installation : manager.installations()) {
            found << installation.executablePath;
        }
        for (const RuntimeDiscovery::Candidate &candidate : RuntimeDiscovery::candidates(machine().context)) {
            found << QStringLiteral("candidate ") + candidate.path;
        }
        static std::string message;
        message = "the refresh found " + found.join(QStringLiteral(", ")).toStdString();
        state.SkipWithError(message.c_str());
        return;
    }
    for (auto _ : state) {
        syncWait(manager.refresh());
    }
}
BENCHMARK(refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void bareProbesOneAfterAnother(benchmark::State &state)
{
    for (auto _ : state) {
        for (const auto &[program, arguments] : machine().probes) {
            QProcess process;
            process.start(program, arguments);
            process.waitForFinished(30'000);
            benchmark::DoNotOptimize(process.readAllStandardOutput());
        }
    }
}
BENCHMARK(bareProbesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

void slowestBareProbe(benchmark::State &state)
{
    for (auto _ : state) {
        qint64 slowest = 0;
        for (const auto &[program, arguments] : machine().probes) {
            QElapsedTimer timer;
            timer.start();
            QProcess process;
            process.start(program, arguments);
            process.waitForFinished(30'000);
            slowest = std::max(slowest, timer.nsecsElapsed());
        }
        state.SetIterationTime(static_cast<double>(slowest) / 1e9);
    }
}
BENCHMARK(slowestBareProbe)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
