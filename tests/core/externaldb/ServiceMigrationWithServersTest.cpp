// The account checks a migration makes of its temporary source server.
#include <algorithm>

#include <gtest/gtest.h>

#include "ServiceMigrationServers.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;
using Access = ServiceMigrationManagerTestAccess;

bool hasAccount(const ExternalDatabaseAccountHandoff &inventory, const QString &user)
{
    return std::any_of(
        inventory.mysqlAccounts.begin(), inventory.mysqlAccounts.end(),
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
    asAdministrator(
        source, u"CREATE USER 'shop'@'%' IDENTIFIED BY 'shop-secret'; GRANT ALL ON shop.* TO 'shop'@'%';"_s);
    EXPECT_TRUE(hasAccount(test::awaitWithin(inspect()), u"shop"_s));

    // With one, that account signs in and is not part of what is carried over.
    const QString name = u"kiv_import_migration"_s;
    const QString password = QString(64, u'a');
    asAdministrator(source,
                    u"CREATE USER '%1'@'127.0.0.1' IDENTIFIED BY '%2'; GRANT ALL PRIVILEGES ON *.* TO "
                    u"'%1'@'127.0.0.1' WITH GRANT OPTION; ALTER USER 'root'@'localhost' IDENTIFIED BY "
                    u"'locked-out';"_s.arg(name, password));
    ServiceDatabaseCredentials::installMySQL(name, password, source, services->root());
    const ExternalDatabaseAccountHandoff inventory = test::awaitWithin(inspect());
    EXPECT_TRUE(hasAccount(inventory, u"shop"_s));
    EXPECT_FALSE(hasAccount(inventory, name));

    // An account the hand-off cannot preserve is refused in its own words.
    asAdministrator(source, u"ALTER USER 'shop'@'%' WITH MAX_STATEMENT_TIME 5"_s);
    EXPECT_EQ(
        test::awaitOutcome(inspect()),
        u"This installation uses custom account limits or password-history and expiry policies. Import it "
        u"with the vendor tools so those requirements remain intact. No destination was created."_s);

    // Any other failure to read the accounts asks for an administrator.
    asAdministrator(source, u"DROP USER 'shop'@'%'; DROP USER '%1'@'127.0.0.1'"_s.arg(name));
    EXPECT_EQ(test::awaitOutcome(inspect()),
              u"KIV needs a database administrator account to preserve existing "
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
