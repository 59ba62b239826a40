// The start of a service instance from `start` until it answers, through the whole pipeline
// (admission, port probe, runtime verification, engine record, first-start initialisation, launch,
// readiness probes), against starting the same Debian program by hand with the same arguments and
// environment and polling its own client every 10 ms, in pairs, one right after the other. Redis, MariaDB
// (first start with data initialisation, and a later start) and PostgreSQL (the same two). PostgreSQL and
// MariaDB refuse to run as root: bench/services-start.sh runs this program as nobody.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "PairedStarts.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/LoopbackPorts.h"

namespace {

using namespace kiv;
using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

/// One data root with the three engines installed from a loopback catalogue, shared by all runs.
struct Bench
{
    Bench()
        : origin(served.path())
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine :
             {&Fixture::redis(), &Fixture::mariaDB(), &Fixture::postgreSQL()}) {
            Fixture::publish(origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(origin, key, packages);
        engines = std::make_unique<PackagedServiceEngines>(
            root.path(),
            PrebuiltServiceDownload::Configuration{.origin = origin.origin(), .publicKey = key.publicKey()},
            origin.sessionConfiguration());
        manager = std::make_unique<ServiceManager>(
            ServiceManager::Context{.root = DataRoot(root.path()), .engines = engines.get()});
    }
    ~Bench() { syncWait(manager->stopAll()); }

    /// On a port of its own: the engine's default (3306, 5432) is often held by another server on
    /// a shared machine, and the start would stop at the port check.
    ServiceInstance added(ServiceKind kind, const QString &version)
    {
        return syncWait(manager->add(kind, QString(), int(test::freeLoopbackPort()), version, false));
    }
    void started(const ServiceInstance &instance)
    {
        syncWait(manager->start(instance));
        if (!manager->status(instance.id).isRunning()) {
            throw std::runtime_error(manager->status(instance.id).message.toStdString());
        }
    }

    QTemporaryDir root;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin;
    test::TestSigningKey key;
    std::unique_ptr<PackagedServiceEngines> engines;
    std::unique_ptr<ServiceManager> manager;
};

std::unique_ptr<Bench> shared;

Bench &bench()
{
    if (!shared) {
        shared = std::make_unique<Bench>();
    }
    return *shared;
}

/// Whether the instance's own client gets an answer now.
bool answers(const ServiceInstance &instance, const QString &client)
{
    ProcessRunner::Request request{.executable = client, .timeout = 5, .outputLimit = 10'000};
    switch (instance.kind) {
    case ServiceKind::redis:
        request.arguments = {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(instance.port), u"ping"_s};
        break;
    case ServiceKind::mariaDB:
        request.arguments = ServiceDatabaseCredentials::mysqlArguments(instance, bench().manager->root());
        request.arguments << u"--connect-timeout=2"_s << u"--execute=SELECT 1"_s;
        break;
    default:
        request.environment = {{u"PGHOST"_s, u"127.0.0.1"_s},
                               {u"PGPORT"_s, QString::number(instance.port)},
                               {u"PGUSER"_s, instance.managedUsername},
                               {u"PGDATABASE"_s, u"postgres"_s}};
        request.arguments = {u"-X"_s, u"-tAc"_s, u"SELECT 1"_s};
        break;
    }
    try {
        return syncWait(ProcessRunner::run(std::move(request), {})).exitCode == 0;
    } catch (const std::exception &) {
        return false;
    }
}

/// Runs the initialiser KIV would run, by hand, for a fresh data folder: the same program with the
/// same arguments and environment, in the data folder itself.
void initialiseByHand(const ServiceInstance &instance, const QString &server)
{
    const QString data = bench().manager->directory(instance) + u"/data"_s;
    const QString bin = QFileInfo(server).absolutePath();
    ProcessRunner::Request request{.timeout = 180, .outputLimit = 2'000'000};
    if (instance.kind == ServiceKind::mariaDB) {
        request.executable = bin + u"/mariadb-install-db"_s;
        request.arguments = {u"--no-defaults"_s, u"--datadir="_s + data,
                             u"--auth-root-authentication-method=normal"_s, u"--skip-test-db"_s,
                             u"--tmpdir="_s + ServiceLaunch::socketDirectory(instance)};
        request.environment = ServiceLaunch::engineEnvironment(instance, data);
    } else {
        request.executable = bin + u"/initdb"_s;
        request.arguments = {u"-D"_s,
                             data,
                             u"--username="_s + instance.managedUsername,
                             u"--auth=trust"_s,
                             u"--encoding=UTF8"_s,
                             u"--no-locale"_s};
        if (const auto share = PostgresRuntimeEnvironment::shareFolder(QFileInfo(bin).absolutePath())) {
            request.arguments << u"-L"_s << *share;
        }
        request.environment = ServiceLaunch::engineEnvironment(
            instance, data, PostgresRuntimeEnvironment::forExecutable(server));
    }
    for (const auto &[name, value] : KIVPaths::processEnvironment()) {
        if (!request.environment.contains(name)) {
            request.removingEnvironment.insert(name);
        }
    }
    syncWait(ProcessRunner::run(std::move(request), {})).requireSuccess();
}

using kiv::bench::Clock;
using kiv::bench::millisecondsSince;

/// One instance started in turn through KIV and by hand, on the same data folder.
class ServicePair
{
public:
    ServicePair(ServiceKind kind, const QString &version)
        : m_instance(bench().added(kind, version))
    {
        Bench &runs = bench();
        runs.started(m_instance); // installs and binds the package, writes the engine record
        m_server = *runs.manager->executable(m_instance);
        m_client = *runs.manager->clientExecutable(m_instance);
        m_folder = runs.manager->directory(m_instance);
        syncWait(runs.manager->stop(m_instance));
    }

    /// `start` until ready, through the manager; a fresh start initialises the data first. The
    /// moment the server was launched, seen from the event loop within a millisecond, goes to
    /// `launches`: KIV's own part before the readiness wait, which the wait's 200 ms steps cannot
    /// blur.
    double startThroughKIV(bool fresh, std::vector<double> &launches)
    {
        Bench &runs = bench();
        if (fresh) {
            forgetData();
        }
        std::optional<double> launched;
        QTimer watch;
        watch.setInterval(1);
        const Clock::time_point begin = Clock::now();
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!launched && runs.manager->processID(m_instance)) {
                launched = millisecondsSince(begin);
            }
        });
        watch.start();
        runs.started(m_instance);
        const double elapsed = millisecondsSince(begin);
        watch.stop();
        if (launched) {
            launches.push_back(*launched);
        }
        syncWait(runs.manager->stop(m_instance));
        return elapsed;
    }

    /// The same server program with the same arguments and environment, started by hand and
    /// polled every 10 ms through its client until it answers. A fresh start's initialiser time
    /// goes to `initialisers`.
    double startByHand(bool fresh, std::vector<double> &initialisers)
    {
        Bench &runs = bench();
        const QString data = m_folder + u"/data"_s;
        if (fresh) {
            forgetData();
            QDir().mkpath(data);
            QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // KIV makes the socket folder, where the server keeps its temporary files too, before
        // each launch and removes it after the stop; a server started without it cannot start.
        if (ServiceLaunch::usesSocketDirectory(m_instance.kind)) {
            const QString sockets = ServiceLaunch::socketDirectory(m_instance);
            QDir().mkpath(sockets);
            QFile::setPermissions(sockets, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        const Clock::time_point begin = Clock::now();
        if (fresh) {
            initialiseByHand(m_instance, m_server);
            initialisers.push_back(millisecondsSince(begin));
        }
        const ServiceLaunchConfiguration launch = runs.manager->launchConfiguration(m_instance);
        EnvironmentMap environment = KIVPaths::processEnvironment();
        if (m_instance.kind == ServiceKind::postgresql) {
            for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(m_server)) {
                environment[name] = value;
            }
        }
        QStringList entries;
        for (const auto &[name, value] : environment) {
            entries << name + u'=' + value;
        }
        QProcess process;
        process.setEnvironment(entries);
        process.setWorkingDirectory(m_folder);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(m_server, launch.arguments);
        if (!process.waitForStarted(30'000)) {
            throw std::runtime_error("cannot start " + m_server.toStdString() + ": " +
                                     process.errorString().toStdString());
        }
        // A server that exits, or never answers, ends the run with its own words instead of
        // leaving it polling for ever.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
        while (!answers(m_instance, m_client)) {
            if (process.waitForFinished(0) || process.state() == QProcess::NotRunning) {
                throw std::runtime_error("the server started by hand exited: " +
                                         process.readAll().trimmed().right(2'000).toStdString());
            }
            if (Clock::now() > deadline) {
                process.kill();
                process.waitForFinished(5'000);
                throw std::runtime_error("the server started by hand did not answer within 120 s: " +
                                         process.readAll().trimmed().right(2'000).toStdString());
            }
            QThread::msleep(10);
        }
        const double elapsed = millisecondsSince(begin);
        process.terminate();
        if (!process.waitForFinished(30'000)) {
            process.kill();
            process.waitForFinished(5'000);
        }
        return elapsed;
    }

private:
    /// What the instance had before its first start: no data, no engine record, and no private
    /// management login, which names an account of the data removed here.
    void forgetData() const
    {
        QDir(m_folder + u"/data"_s).removeRecursively();
        for (const QString &name : {u"engine.json"_s, u"mysql-client.json"_s, u"mysql-client.cnf"_s,
                                    u".mysql-management-enabled"_s}) {
            QFile::remove(m_folder + u'/' + name);
        }
    }

    ServiceInstance m_instance;
    QString m_server;
    QString m_client;
    QString m_folder;
};

/// The readiness wait probes the server every 200 ms and counts it as started once it has gone on
/// answering through one more such pause (the service manager's pace): a server that answers
/// `byHand` milliseconds after it was started is reported at the next probe plus that pause at
/// the earliest, however little KIV adds.
double readinessFloor(double byHand)
{
    constexpr double pause = 200;
    return (std::ceil(byHand / pause) + 1) * pause;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t count = values.size();
    return count == 0 ? 0 : (values[(count - 1) / 2] + values[count / 2]) / 2;
}

/// Which of `times` took more than half as long again as their median: Debian's MariaDB
/// initialiser now and then takes about a second longer than in its other runs, on either side.
std::vector<bool> slowRuns(const std::vector<double> &times)
{
    const double typical = median(times);
    std::vector<bool> slow;
    for (const double time : times) {
        slow.push_back(time > 1.5 * typical);
    }
    return slow;
}

/// Pairs of a KIV start and a by-hand start of the same instance; `beyond_floor_ms` is KIV's time
/// beyond the readiness wait's floor for the by-hand time of the same pair, averaged;
/// `median_ratio` the median of the pairs' own ratios, which one slow initialiser on either side
/// moves less than the ratio of the means.
void measureServicePairs(benchmark::State &state, ServiceKind kind, const QString &version, bool fresh)
{
    ServicePair pair(kind, version);
    std::vector<double> kiv;
    std::vector<double> hand;
    std::vector<double> launches;
    std::vector<double> initialisers;
    kiv::bench::measurePairs(
        state, [&] { return kiv.emplace_back(pair.startThroughKIV(fresh, launches)); },
        [&] { return hand.emplace_back(pair.startByHand(fresh, initialisers)); });
    double beyondFloor = 0;
    std::vector<double> ratios;
    for (std::size_t index = 0; index < kiv.size() && index < hand.size(); ++index) {
        beyondFloor += kiv[index] - readinessFloor(hand[index]);
        ratios.push_back(kiv[index] / hand[index]);
    }
    state.counters["beyond_floor_ms"] = kiv.empty() ? 0 : beyondFloor / double(kiv.size());
    state.counters["median_ratio"] = median(ratios);
    // Until the launch: the median, since one start in ten held up by the loaded machine for a
    // few hundred milliseconds would move a mean of ten by tens, and the slowest of the run.
    state.counters["to_launch_ms"] = median(launches);
    state.counters["to_launch_max_ms"] =
        launches.empty() ? 0 : *std::max_element(launches.begin(), launches.end());
    if (fresh && launches.size() == kiv.size() && initialisers.size() == hand.size()) {
        // KIV's initialiser is seen through the time to the launch, which it takes most of.
        const std::vector<bool> slowKIV = slowRuns(launches);
        const std::vector<bool> slowByHand = slowRuns(initialisers);
        state.counters["slow_init_kiv"] = double(std::count(slowKIV.begin(), slowKIV.end(), true));
        state.counters["slow_init_by_hand"] = double(std::count(slowByHand.begin(), slowByHand.end(), true));
        // The ratio of the means over the pairs in which neither side drew a slow initialiser.
        double kivTotal = 0;
        double handTotal = 0;
        for (std::size_t index = 0; index < kiv.size() && index < hand.size(); ++index) {
            if (!slowKIV[index] && !slowByHand[index]) {
                kivTotal += kiv[index];
                handTotal += hand[index];
            }
        }
        state.counters["ratio_no_slow_init"] = handTotal == 0 ? 0 : kivTotal / handTotal;
    }
}

void redis(benchmark::State &state)
{
    measureServicePairs(state, ServiceKind::redis, u"Default"_s, false);
}
void mariadbFirst(benchmark::State &state)
{
    measureServicePairs(state, ServiceKind::mariaDB, u"Default"_s, true);
}
void mariadb(benchmark::State &state)
{
    measureServicePairs(state, ServiceKind::mariaDB, u"Default"_s, false);
}
void postgresFirst(benchmark::State &state)
{
    measureServicePairs(state, ServiceKind::postgresql, u"15"_s, true);
}
void postgres(benchmark::State &state)
{
    measureServicePairs(state, ServiceKind::postgresql, u"15"_s, false);
}

BENCHMARK(redis)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
// Forty pairs of first starts: MariaDB's initialiser takes about a second longer in roughly one run
// in eight on either side (a race inside the server it bootstraps), and with fifteen pairs the draw
// still moved a run's ratio of the means by 0.2 either way (with five, by 0.3).
BENCHMARK(mariadbFirst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(mariadb)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(postgresFirst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(postgres)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    shared.reset(); // stops every server while the event loop can still run
    benchmark::Shutdown();
    return 0;
}
