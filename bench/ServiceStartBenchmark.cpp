// The start of a service instance from `start` until it answers, through the whole pipeline
// (admission, port probe, runtime verification, engine record, first-start initialisation, launch,
// readiness probes), against starting the same Debian program by hand with the same arguments and
// environment and polling its own client every 10 ms. Redis, MariaDB (first start with data
// initialisation, and a later start) and PostgreSQL (the same two). PostgreSQL and MariaDB refuse
// to run as root: bench/services-start.sh runs this program as nobody.

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/services/PostgresRuntimeEnvironment.h"
#include "core/services/ServiceDatabaseCredentials.h"
#include "core/services/ServiceEngineSource.h"
#include "core/services/ServiceManager.h"
#include "fixtures/LoopbackPackageOrigin.h"
#include "fixtures/ServicePackageFixture.h"
#include "fixtures/TestSigningKey.h"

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
        for (const Fixture::EnginePackage *engine : {&Fixture::redis(), &Fixture::mariaDB(), &Fixture::postgreSQL()}) {
            Fixture::publish(origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(origin, key, packages);
        engines = std::make_unique<PackagedServiceEngines>(
            root.path(), PrebuiltServiceDownload::Configuration{.origin = origin.origin(), .publicKey = key.publicKey()},
            origin.sessionConfiguration());
        manager = std::make_unique<ServiceManager>(
            ServiceManager::Context{.root = DataRoot(root.path()), .engines = engines.get()});
    }
    ~Bench() { syncWait(manager->stopAll()); }

    ServiceInstance added(ServiceKind kind, const QString &version)
    {
        return syncWait(manager->add(kind, QString(), std::nullopt, version, false));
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

/// Runs the initialiser KIV would run, by hand, for a fresh data folder.
void initialiseByHand(const ServiceInstance &instance, const QString &server)
{
    const QString data = bench().manager->directory(instance) + u"/data"_s;
    const QString bin = QFileInfo(server).absolutePath();
    ProcessRunner::Request request{.timeout = 180, .outputLimit = 2'000'000};
    if (instance.kind == ServiceKind::mariaDB) {
        request.executable = bin + u"/mariadb-install-db"_s;
        request.arguments = {u"--no-defaults"_s, u"--datadir="_s + data, u"--auth-root-authentication-method=normal"_s,
                             u"--skip-test-db"_s};
    } else {
        request.executable = bin + u"/initdb"_s;
        request.arguments = {u"-D"_s, data, u"--username="_s + instance.managedUsername, u"--auth=trust"_s,
                             u"--encoding=UTF8"_s, u"--no-locale"_s};
    }
    syncWait(ProcessRunner::run(std::move(request), {})).requireSuccess();
}

/// The same server program with the same arguments and environment, started by hand and polled
/// every 10 ms through its client until it answers.
void startByHand(benchmark::State &state, ServiceKind kind, const QString &version, bool fresh)
{
    Bench &runs = bench();
    ServiceInstance instance = runs.added(kind, version);
    runs.started(instance); // installs and binds the package, writes the engine record
    const QString server = *runs.manager->executable(instance);
    const QString client = *runs.manager->clientExecutable(instance);
    syncWait(runs.manager->stop(instance));
    const QString data = runs.manager->directory(instance) + u"/data"_s;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            QDir(data).removeRecursively();
            QDir().mkpath(data);
            QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            state.ResumeTiming();
            initialiseByHand(instance, server);
        }
        const ServiceLaunchConfiguration launch = runs.manager->launchConfiguration(instance);
        EnvironmentMap environment = KIVPaths::processEnvironment();
        if (kind == ServiceKind::postgresql) {
            for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(server)) {
                environment[name] = value;
            }
        }
        QStringList entries;
        for (const auto &[name, value] : environment) {
            entries << name + u'=' + value;
        }
        QProcess process;
        process.setEnvironment(entries);
        process.setWorkingDirectory(runs.manager->directory(instance));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(server, launch.arguments);
        process.waitForStarted();
        while (!answers(instance, client)) {
            QThread::msleep(10);
        }
        state.PauseTiming();
        process.terminate();
        process.waitForFinished(30'000);
        state.ResumeTiming();
    }
}

/// `start` until ready, through the manager.
void startThroughKIV(benchmark::State &state, ServiceKind kind, const QString &version, bool fresh)
{
    Bench &runs = bench();
    ServiceInstance instance = runs.added(kind, version);
    runs.started(instance);
    syncWait(runs.manager->stop(instance));
    const QString folder = runs.manager->directory(instance);
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            QDir(folder + u"/data"_s).removeRecursively();
            QFile::remove(folder + u"/engine.json"_s);
            state.ResumeTiming();
        }
        runs.started(instance);
        state.PauseTiming();
        syncWait(runs.manager->stop(instance));
        state.ResumeTiming();
    }
}

void redisKIV(benchmark::State &state) { startThroughKIV(state, ServiceKind::redis, u"Default"_s, false); }
void redisByHand(benchmark::State &state) { startByHand(state, ServiceKind::redis, u"Default"_s, false); }
void mariadbFirstKIV(benchmark::State &state) { startThroughKIV(state, ServiceKind::mariaDB, u"Default"_s, true); }
void mariadbFirstByHand(benchmark::State &state) { startByHand(state, ServiceKind::mariaDB, u"Default"_s, true); }
void mariadbKIV(benchmark::State &state) { startThroughKIV(state, ServiceKind::mariaDB, u"Default"_s, false); }
void mariadbByHand(benchmark::State &state) { startByHand(state, ServiceKind::mariaDB, u"Default"_s, false); }
void postgresFirstKIV(benchmark::State &state) { startThroughKIV(state, ServiceKind::postgresql, u"15"_s, true); }
void postgresFirstByHand(benchmark::State &state) { startByHand(state, ServiceKind::postgresql, u"15"_s, true); }
void postgresKIV(benchmark::State &state) { startThroughKIV(state, ServiceKind::postgresql, u"15"_s, false); }
void postgresByHand(benchmark::State &state) { startByHand(state, ServiceKind::postgresql, u"15"_s, false); }

BENCHMARK(redisKIV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(redisByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(mariadbFirstKIV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(mariadbFirstByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(mariadbKIV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(mariadbByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(postgresFirstKIV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(postgresFirstByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(postgresKIV)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(postgresByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
