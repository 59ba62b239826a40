// SQL version migrations between services the registry starts for real from signed engine packages
// built from Debian's servers. PostgreSQL and MariaDB refuse to run as root, so every test here
// runs again as nobody.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ServiceMigrationManagerTestAccess.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceDatabaseCredentials.h"
#include "core/services/ServiceEngineSource.h"
#include "core/services/ServiceManager.h"
#include "fixtures/LoopbackPackageOrigin.h"
#include "fixtures/ServicePackageFixture.h"
#include "fixtures/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;
using Access = ServiceMigrationManagerTestAccess;

class ServiceMigrationWithServers : public testing::Test
{
protected:
    void SetUp() override
    {
        if (test::isRoot()) {
            return;
        }
        m_origin = std::make_unique<test::LoopbackPackageOrigin>(m_served.path());
        serve({&Fixture::mariaDB(), &Fixture::postgreSQL()});
        m_engines = std::make_unique<PackagedServiceEngines>(m_dataRoot.path(), configuration(),
                                                             m_origin->sessionConfiguration());
        services = std::make_unique<ServiceManager>(
            ServiceManager::Context{.root = DataRoot(m_dataRoot.path()), .engines = m_engines.get()});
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
            const std::vector<int> wanted = ports(kind, test::freeLoopbackPort());
            const bool taken = std::any_of(
                services->instances().begin(), services->instances().end(), [&](const ServiceInstance &other) {
                    const std::vector<int> used = other.ports();
                    return std::find_first_of(wanted.begin(), wanted.end(), used.begin(), used.end()) != wanted.end();
                });
            if (!taken) {
                return wanted.front();
            }
        }
    }
    ServiceInstance running(ServiceKind kind, const QString &version)
    {
        const ServiceInstance instance =
            test::awaitWithin(services->add(kind, QString(), freePort(kind), version, false), std::chrono::minutes(2));
        test::awaitWithin(services->start(instance), std::chrono::minutes(2));
        EXPECT_EQ(services->status(instance.id).phase, ServiceStatus::Phase::running)
            << services->status(instance.id).message.toStdString() << "\n"
            << services->logs(instance).toStdString();
        return instance;
    }
    ExternalDatabaseClient::VerifiedRuntime runtimeOf(const ServiceInstance &instance)
    {
        return test::awaitWithin(Access::verifiedRuntime(*manager, *services->executable(instance), instance.kind));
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
    /// Runs SQL on a PostgreSQL instance as its management role.
    QString asManager(const ServiceInstance &instance, const QString &sql, const QString &database = u"postgres"_s)
    {
        const EnvironmentMap login = {{u"PGHOST"_s, u"127.0.0.1"_s},
                                      {u"PGPORT"_s, QString::number(instance.port)},
                                      {u"PGUSER"_s, instance.managedUsername},
                                      {u"PGDATABASE"_s, database}};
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

bool hasAccount(const ExternalDatabaseAccountHandoff &inventory, const QString &user)
{
    return std::any_of(inventory.mysqlAccounts.begin(), inventory.mysqlAccounts.end(),
                       [&](const ExternalDatabaseAccountHandoff::MySQLAccount &account) { return account.user == user; });
}

TEST_F(ServiceMigrationWithServers, ReadsMariaDBAccountsAsTheManagementAccountAndLeavesItOut)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance source = running(ServiceKind::mariaDB, u"Default"_s);
    const ExternalDatabaseClient::VerifiedRuntime runtime = runtimeOf(source);
    const auto inspect = [&] { return Access::inspectMySQLAccounts(*manager, source, runtime); };

    // Without a private account the server is read as root with no password.
    asAdministrator(source, u"CREATE USER 'shop'@'%' IDENTIFIED BY 'shop-secret'; GRANT ALL ON shop.* TO 'shop'@'%';"_s);
    EXPECT_TRUE(hasAccount(test::awaitWithin(inspect()), u"shop"_s));

    // With one, that account signs in and is not part of what is carried over.
    const QString name = u"kiv_import_migration"_s;
    const QString password = QString(64, u'a');
    asAdministrator(source, u"CREATE USER '%1'@'127.0.0.1' IDENTIFIED BY '%2'; GRANT ALL PRIVILEGES ON *.* TO "
                            u"'%1'@'127.0.0.1' WITH GRANT OPTION; ALTER USER 'root'@'localhost' IDENTIFIED BY "
                            u"'locked-out';"_s.arg(name, password));
    ServiceDatabaseCredentials::installMySQL(name, password, source, services->root());
    const ExternalDatabaseAccountHandoff inventory = test::awaitWithin(inspect());
    EXPECT_TRUE(hasAccount(inventory, u"shop"_s));
    EXPECT_FALSE(hasAccount(inventory, name));

    // An account the hand-off cannot preserve is refused in its own words.
    asAdministrator(source, u"ALTER USER 'shop'@'%' WITH MAX_STATEMENT_TIME 5"_s);
    EXPECT_EQ(test::awaitOutcome(inspect()),
              u"This installation uses custom account limits or password-history and expiry policies. Import it "
              u"with the vendor tools so those requirements remain intact. No destination was created."_s);

    // Any other failure to read the accounts asks for an administrator.
    asAdministrator(source, u"DROP USER 'shop'@'%'; DROP USER '%1'@'127.0.0.1'"_s.arg(name));
    EXPECT_EQ(test::awaitOutcome(inspect()), u"KIV needs a database administrator account to preserve existing "
                                            u"logins and permissions. No destination was created."_s);

    test::awaitWithin(services->stop(source));
    services->setLastError(std::nullopt);
    EXPECT_EQ(test::outcome([&] { Access::requireRunning(*manager, source); }),
              u"The temporary migration database could not start."_s);
}

TEST_F(ServiceMigrationWithServers, CarriesPostgreSQLAuthenticationRulesOfItsRoles)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const ServiceInstance source = running(ServiceKind::postgresql, u"15"_s);
    asManager(source, u"CREATE ROLE app LOGIN PASSWORD 'app-secret'"_s);
    // The application signs in with its password; only the management role is trusted.
    test::writeFile(services->directory(source) + u"/data/pg_hba.conf"_s,
                    "local all kiv trust\nhost all kiv 127.0.0.1/32 trust\n"
                    "host all app 127.0.0.1/32 scram-sha-256\n",
                    0600);
    test::awaitWithin(services->restart(source), std::chrono::minutes(1));
    Access::requireRunning(*manager, source);
    const ExternalDatabasePostgresAuthPolicy policy =
        test::awaitWithin(Access::inspectPostgresAuthentication(*manager, source, runtimeOf(source)));
    EXPECT_TRUE(std::any_of(policy.rules.begin(), policy.rules.end(), [](const QString &rule) {
        return rule.contains(u"app"_s) && rule.contains(u"scram-sha-256"_s);
    })) << policy.rules.join(u'|').toStdString();
}

} // namespace
} // namespace kiv
