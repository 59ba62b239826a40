#pragma once

// The fixture of the migration tests that run services the registry starts for real from signed
// engine packages built from Debian's servers. PostgreSQL and MariaDB refuse to run as root, so
// every such test runs again as nobody.
#include <algorithm>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ServiceMigrationManagerTestAccess.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/registry/ServiceManager.h"
#include "fixtures/ServiceStandInPackages.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {

namespace migrationtest {
using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;
using Access = ServiceMigrationManagerTestAccess;

/// A data root with the MariaDB and PostgreSQL packages on a loopback origin, the registry over
/// them and a migration manager.
class ServiceMigrationWithServers : public testing::Test
{
protected:
    void SetUp() override
    {
        if (test::isRoot()) {
            // The packages are built here, where the build folder is writable; the test runs as nobody.
            Fixture::mariaDB();
            Fixture::postgreSQL();
            Fixture::mariaDBNewerRelease();
            Fixture::postgreSQLNewerRelease();
            return;
        }
        m_origin = std::make_unique<test::LoopbackPackageOrigin>(m_served.path());
        serve({&Fixture::mariaDB(), &Fixture::postgreSQL()});
        m_engines = std::make_unique<PackagedServiceEngines>(m_dataRoot.path(), configuration(),
                                                             m_origin->sessionConfiguration());
        services =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
        manager = std::make_unique<ServiceMigrationManager>(services.get(), configuration());
    }
    void TearDown() override
    {
        if (services) {
            test::awaitWithin(services->stopAll(), std::chrono::seconds(120));
        }
    }

    PrebuiltServiceDownload::Configuration configuration() const
    {
        return {.origin = m_origin->origin(), .publicKey = m_key.publicKey()};
    }
    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(*m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(*m_origin, m_key, packages);
    }
    /// A free loopback port that no registered instance uses.
    int freePort(ServiceKind kind) const
    {
        for (;;) {
            const std::vector<int> wanted = ports(kind, test::freeLoopbackPorts(2));
            const bool taken =
                std::any_of(services->instances().begin(), services->instances().end(),
                            [&](const ServiceInstance &other) {
                                const std::vector<int> used = other.ports();
                                return std::find_first_of(wanted.begin(), wanted.end(), used.begin(),
                                                          used.end()) != wanted.end();
                            });
            if (!taken) {
                return wanted.front();
            }
        }
    }
    ServiceInstance running(ServiceKind kind, const QString &version)
    {
        const ServiceInstance instance = test::awaitWithin(
            services->add(kind, QString(), freePort(kind), version, false), std::chrono::minutes(2));
        test::awaitWithin(services->start(instance), std::chrono::minutes(2));
        EXPECT_EQ(services->status(instance.id).phase, ServiceStatus::Phase::running)
            << services->status(instance.id).message.toStdString() << "\n"
            << services->logs(instance).toStdString();
        return instance;
    }
    ExternalDatabaseClient::VerifiedRuntime runtimeOf(const ServiceInstance &instance)
    {
        return test::awaitWithin(
            Access::verifiedRuntime(*manager, *services->executable(instance), instance.kind));
    }
    /// Runs SQL on a MariaDB instance through its own client as the account KIV signs in with.
    void asAdministrator(const ServiceInstance &instance, const QString &sql)
    {
        QStringList arguments = ServiceDatabaseCredentials::mysqlArguments(instance, services->root());
        arguments << u"--batch"_s << u"--execute="_s + sql;
        ProcessRunner::Request request{.executable = *services->clientExecutable(instance),
                                       .arguments = arguments,
                                       .timeout = 60,
                                       .outputLimit = 100'000};
        syncWait(ProcessRunner::run(std::move(request), {})).requireSuccess();
    }
    /// Runs SQL on a PostgreSQL instance as its superuser, over its private socket.
    QString asManager(const ServiceInstance &instance, const QString &sql,
                      const QString &database = u"postgres"_s)
    {
        EnvironmentMap login = PostgresRoles::superuserLogin(instance);
        login[u"PGDATABASE"_s] = database;
        ProcessRunner::Request request{.executable = *services->clientExecutable(instance),
                                       .arguments = {u"-X"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-tAc"_s, sql},
                                       .environment = login,
                                       .timeout = 60,
                                       .outputLimit = 100'000};
        const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
        result.requireSuccess();
        return result.stdout.trimmed();
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    std::unique_ptr<test::LoopbackPackageOrigin> m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> services;
    std::unique_ptr<ServiceMigrationManager> manager;
};

} // namespace migrationtest

using migrationtest::ServiceMigrationWithServers;

} // namespace kiv
