#include "core/services/registry/ServiceManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceRuntimeMigrationStore.h"
#include "core/services/processes/ServiceLogWriter.h"
#include "core/services/processes/ServiceProcess.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QByteArray golden = R"([
  {
    "autoStart": true,
    "createdAt": 700000000.5,
    "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
    "kind": "minio",
    "managedUsername": "kiv",
    "name": "Storage \/ files",
    "port": 9000,
    "secondaryPort": 9001,
    "tlsEnabled": true,
    "usesPrivateDatabaseCredentials": false,
    "version": "Default"
  },
  {
    "autoStart": false,
    "createdAt": 700000100.25,
    "id": "0F2A6B55-4C1D-4E8A-9B3F-7D7E8A9B0C1D",
    "kind": "mariaDB",
    "managedUsername": "marlo",
    "name": "Shop",
    "port": 3306,
    "tlsEnabled": false,
    "usesPrivateDatabaseCredentials": true,
    "version": "11.4"
  }
]
)";

QByteArray recordAt(const char *kind, int port, const char *id, const char *extra = "")
{
    return QByteArray(R"({"id":")") + id + R"(","name":"X","kind":")" + kind + R"(","port":)" +
           QByteArray::number(port) + R"(,"version":"Default","createdAt":1)" + extra + "}";
}

class ServiceRegistry : public testing::Test
{
protected:
    test::ServiceRegistryFixture m_fixture;
};

TEST_F(ServiceRegistry, RoundTripsItsFileWithSortedKeys)
{
    test::writeFile(m_fixture.root().servicesRegistry(), golden);
    ServiceManager &manager = m_fixture.reload();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    ASSERT_EQ(manager.instances().size(), 2U);
    EXPECT_EQ(manager.instances()[0].name, u"Storage / files"_s);
    EXPECT_EQ(manager.status(manager.instances()[1].id), ServiceStatus::stopped());

    manager.setAutoStart(true, manager.instances()[0]);
    EXPECT_EQ(m_fixture.registryFile(), golden);
    EXPECT_EQ(QFileInfo(m_fixture.root().servicesRegistry()).permissions() & 0x0077, 0)
        << "private like sites.json";
}

TEST_F(ServiceRegistry, RefusesEveryChangeWhileItsFileIsInvalid)
{
    const char *first = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const char *second = "0F2A6B55-4C1D-4E8A-9B3F-7D7E8A9B0C1D";
    const QString invalid = u"The service list contains invalid ports, versions or duplicate IDs."_s;
    struct Case
    {
        const char *label;
        QByteArray file;
        QString reason;
    };
    const Case cases[] = {
        {"duplicate ids", "[" + recordAt("redis", 6379, first) + "," + recordAt("redis", 6380, first) + "]",
         invalid},
        {"privileged port", "[" + recordAt("redis", 80, first) + "]", invalid},
        {"second port beyond range", "[" + recordAt("minio", 65535, first) + "]", invalid},
        {"tls on mail", "[" + recordAt("mailpit", 8025, first, R"(,"tlsEnabled":true)") + "]", invalid},
        {"patch version", "[" + recordAt("postgresql", 5432, second).replace("Default", "17.2") + "]",
         invalid},
        {"port beyond 32 bits", "[" + recordAt("redis", 6379, first).replace("6379", "4294970402") + "]",
         u"The value of “port” is not a port number."_s},
        {"fractional port", "[" + recordAt("redis", 6379, first).replace("6379", "6379.9") + "]",
         u"The value of “port” is not a port number."_s},
        {"fractional second port", "[" + recordAt("minio", 9000, first, R"(,"secondaryPort":9001.5)") + "]",
         u"The value of “secondaryPort” is not a port number."_s},
        {"not an array", R"({"services":[]})", u"The service list is not a JSON array."_s},
        {"a record that is no object", "[7]", u"A service record is not a JSON object."_s},
        {"a missing kind", "[" + recordAt("redis", 6379, first).replace(R"("kind":"redis",)", "") + "]",
         u"A service record has no “kind”."_s},
        {"a name as a number", "[" + recordAt("redis", 6379, first).replace(R"("X")", "7") + "]",
         u"The value of “name” in a service record is not text."_s},
        {"a flag as text", "[" + recordAt("redis", 6379, first, R"(,"autoStart":"yes")") + "]",
         u"The value of “autoStart” in a service record is not true or false."_s},
        {"not JSON", "[", u"The service list is not valid JSON."_s},
        {"larger than its readers read",
         "[" + recordAt("redis", 6379, first) + "]" + QByteArray(4'194'304, ' '),
         u"services.json must be a regular file of at most 4194304 bytes."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(m_fixture.root().servicesRegistry(), c.file);
        ServiceManager &manager = m_fixture.reload();
        EXPECT_TRUE(manager.instances().empty());
        ASSERT_TRUE(manager.lastError().has_value());
        const QString prefix = u"Could not read the service list. The original file has been preserved: "_s;
        EXPECT_TRUE(manager.lastError()->startsWith(prefix));
        EXPECT_EQ(*manager.lastError(), prefix + c.reason);
        EXPECT_EQ(manager.registryFailure(), u"KIV could not read its service list ("_s +
                                                 m_fixture.root().servicesRegistry() + u"): "_s + c.reason +
                                                 u" The file is kept as it was; repair or move it, then "
                                                 u"restart KIV."_s);
        EXPECT_EQ(test::outcome([&] {
                      (void)manager.create(ServiceKind::redis, u"R"_s, 7000, u"Default"_s, false, u"kiv"_s);
                  }),
                  *manager.lastError() + u" Repair services.json before making changes."_s);
        EXPECT_EQ(m_fixture.registryFile(), c.file);
    }
}

TEST_F(ServiceRegistry, MembersItDoesNotKnowSurviveAChange)
{
    const QByteArray unknown =
        QByteArray(golden)
            .replace(R"("autoStart": true,)", "\"aaNew\": \"x\",\n    \"autoStart\": true,")
            .replace(R"("version": "Default")",
                     "\"version\": \"Default\",\n    \"zExtra\": {\n      \"a\": [\n"
                     "        1\n      ]\n    }");
    test::writeFile(m_fixture.root().servicesRegistry(), unknown);
    ServiceManager &manager = m_fixture.reload();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    manager.setAutoStart(false, manager.instances()[0]);
    manager.setAutoStart(true, manager.instances()[0]);
    EXPECT_EQ(m_fixture.registryFile(), unknown);
}

TEST_F(ServiceRegistry, AcceptsEdgesOfTheStoredRules)
{
    const char *first = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const char *second = "0F2A6B55-4C1D-4E8A-9B3F-7D7E8A9B0C1D";
    test::writeFile(m_fixture.root().servicesRegistry(),
                    "[" + recordAt("redis", 6379, first) + "," + recordAt("minio", 65534, second) + "]");
    EXPECT_EQ(m_fixture.reload().instances().size(), 2U);

    // Ports of different instances are not compared on load.
    test::writeFile(m_fixture.root().servicesRegistry(),
                    "[" + recordAt("redis", 6379, first) + "," + recordAt("valkey", 6379, second) + "]");
    EXPECT_EQ(m_fixture.reload().instances().size(), 2U);

    test::writeFile(m_fixture.root().servicesRegistry(), "[]");
    ServiceManager &empty = m_fixture.reload();
    EXPECT_EQ(empty.lastError(), std::nullopt);
    (void)empty.create(ServiceKind::redis, u"R"_s, 7001, u"Default"_s, false, u"kiv"_s);
    EXPECT_TRUE(m_fixture.registryFile().contains("\"port\": 7001"));
}

TEST_F(ServiceRegistry, KeepsTheStoredDatesOfRecordsItDidNotChange)
{
    const char *first = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    const char *second = "0F2A6B55-4C1D-4E8A-9B3F-7D7E8A9B0C1D";
    test::writeFile(
        m_fixture.root().servicesRegistry(),
        "[" + recordAt("redis", 6379, first).replace("\"createdAt\":1", "\"createdAt\":700000000.1234567") +
            "," + recordAt("valkey", 6380, second) + "]");
    ServiceManager &manager = m_fixture.reload();
    ASSERT_EQ(manager.instances().size(), 2U);
    manager.setAutoStart(true, manager.instances()[0]);
    const QByteArray saved = m_fixture.registryFile();
    EXPECT_TRUE(saved.contains("\"createdAt\": 700000000.1234567,")) << saved.constData();
    EXPECT_TRUE(saved.contains("\"createdAt\": 1,")) << saved.constData();
    EXPECT_EQ(m_fixture.reload().instances()[0].createdAt.time(),
              QDateTime(QDate(2023, 3, 8), QTime(20, 26, 40, 123), Qt::UTC));
}

TEST_F(ServiceRegistry, ShowsARecordedUpgradeFailureAfterARestart)
{
    ServiceManager &manager = m_fixture.manager();
    const ServiceInstance instance =
        manager.create(ServiceKind::redis, u"R"_s, 7003, u"Default"_s, false, u"kiv"_s);
    const QString message =
        u"Runtime upgrade did not finish. The existing runtime and database are retained."_s;
    ServiceRuntimeMigrationStore::writeFailure(message, manager.directory(instance));

    const ServiceManager &restarted = m_fixture.reload();
    ASSERT_TRUE(restarted.runtimeMigrations().contains(instance.id));
    EXPECT_EQ(restarted.runtimeMigrations().at(instance.id),
              ServiceRuntimeMigrationState::failedUsingExisting(message));
    EXPECT_EQ(restarted.runtimeUpdateStatus(instance).error, message);
}

TEST_F(ServiceRegistry, RefusesToSaveAListItsReadersWouldRefuse)
{
    // Compact records that the stored form, indented with every key, makes larger than 4 MiB.
    QByteArray records = "[";
    for (int index = 0; index < 16'000; ++index) {
        const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
        records += (index == 0 ? "" : ",") + recordAt("redis", 6379, id.constData());
    }
    records += "]";
    test::writeFile(m_fixture.root().servicesRegistry(), records);
    ServiceManager &manager = m_fixture.reload();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    EXPECT_EQ(test::outcome([&] {
                  (void)manager.create(ServiceKind::redis, u"R"_s, 7000, u"Default"_s, false, u"kiv"_s);
              }),
              u"The service list is too large to save: services.json may hold at most 4194304 bytes. Remove "
              "services you no longer need."_s);
    EXPECT_EQ(manager.instances().size(), 16'000U);
    EXPECT_EQ(m_fixture.registryFile(), records);
}

TEST_F(ServiceRegistry, SharesOneAvailabilityLookupAndReservesOnlyCurrentRecords)
{
    ServiceManager &manager = m_fixture.manager();
    int changes = 0;
    QObject::connect(&manager, &ServiceManager::changed, [&] { ++changes; });
    syncWait([](ServiceManager *registry) -> QCoro::Task<> {
        QCoro::Task<> first = registry->refresh();
        QCoro::Task<> second = registry->refresh();
        co_await std::move(first);
        co_await std::move(second);
    }(&manager));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(manager.availableKinds().size(), 12U);
    EXPECT_FALSE(manager.availableKinds().at(ServiceKind::redis));

    const ServiceInstance created =
        manager.create(ServiceKind::redis, u"R"_s, 7002, u"Default"_s, false, u"kiv"_s);
    ServiceInstance renamed = created;
    renamed.name = u"Other"_s;
    EXPECT_EQ(test::outcome([&] { manager.reserveMigrationInstance(renamed); }),
              u"The migration destination changed or is busy."_s);
    manager.reserveMigrationInstance(created);
    EXPECT_TRUE(manager.isMaintaining(created));
    EXPECT_EQ(test::outcome([&] { manager.update(renamed); }),
              u"Wait for this service’s current operation to finish."_s);
    manager.finishMigration(created);
    EXPECT_FALSE(manager.isMaintaining(created));
}

// What the registry's parts may do to it: hold an instance, and save an entry in place, with
// every change published once and a failed save leaving the entry as it was.
TEST_F(ServiceRegistry, ItsPartsHoldAndSaveInstancesThroughItsAccess)
{
    ServiceManager &manager = m_fixture.manager();
    ServiceRegistryAccess &access = ServiceManagerTestAccess::access(manager);
    const ServiceInstance redis =
        manager.create(ServiceKind::redis, u"R"_s, 7003, u"Default"_s, false, u"kiv"_s);
    int changes = 0;
    QObject::connect(&manager, &ServiceManager::changed, [&] { ++changes; });
    access.reserve(redis.id);
    access.reserve(redis.id);
    EXPECT_TRUE(manager.isMaintaining(redis));
    EXPECT_EQ(changes, 1);
    access.release(redis.id);
    EXPECT_FALSE(manager.isMaintaining(redis));
    EXPECT_EQ(changes, 2);

    ServiceInstance renamed = redis;
    renamed.name = u"Renamed"_s;
    EXPECT_TRUE(access.saveInstance(renamed));
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(m_fixture.registryFile().contains("Renamed"));
    ServiceInstance unknown = redis;
    unknown.id = QUuid::createUuid();
    EXPECT_FALSE(access.saveInstance(unknown));

    // A folder where the file belongs makes the rename of the save fail.
    QFile::remove(m_fixture.root().servicesRegistry());
    QDir().mkpath(m_fixture.root().servicesRegistry());
    ServiceInstance again = renamed;
    again.name = u"Again"_s;
    EXPECT_NE(test::outcome([&] { access.saveInstance(again); }), u"ok"_s);
    EXPECT_EQ(manager.instances(), std::vector{renamed});
    EXPECT_EQ(changes, 3);
}

TEST_F(ServiceRegistry, RefreshSettlesServersWhoseExitWentUnnoticed)
{
    struct Case
    {
        const char *label;
        const char *exitCode;
        ServiceStatus expected;
    };
    const Case cases[] = {
        {"clean exit", "0", ServiceStatus::stopped()},
        {"crash", "3", ServiceStatus::failed(u"The service exited. Open its log for details."_s)},
    };
    ServiceManager &manager = m_fixture.manager();
    int port = 7010;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ServiceInstance instance =
            manager.create(ServiceKind::redis, u"R"_s, port++, u"Default"_s, false, u"kiv"_s);
        ServiceManagerTestAccess::setStatus(manager, instance.id, ServiceStatus::running());
        auto log = std::make_shared<ServiceLogWriter>(manager.logPath(instance));
        auto process = std::make_shared<ServiceProcess>(log);
        process->start({.executable = u"/bin/sh"_s,
                        .arguments = {u"-c"_s, u"exit "_s + QString::fromLatin1(c.exitCode)},
                        .environment = {},
                        .directory = QDir::tempPath()});
        ASSERT_TRUE(test::waitUntil([&] { return !process->isRunning(); }));
        ServiceManagerTestAccess::adoptProcess(manager, instance.id, process);

        syncWait(manager.refresh());
        EXPECT_EQ(manager.status(instance.id), c.expected);
        EXPECT_EQ(manager.processID(instance), std::nullopt);
    }
}

TEST_F(ServiceRegistry, AServerStillRunningWhenTheRegistryEndsIsAskedToStopNotKilled)
{
    ServiceManager &manager = m_fixture.manager();
    const ServiceInstance instance =
        manager.create(ServiceKind::redis, u"R"_s, 7020, u"Default"_s, false, u"kiv"_s);
    const QString folder = manager.directory(instance);
    auto process =
        std::make_shared<ServiceProcess>(std::make_shared<ServiceLogWriter>(manager.logPath(instance)));
    // A server that writes its data out when asked to stop, as databases do on SIGTERM.
    process->start({.executable = u"/bin/sh"_s,
                    .arguments = {u"-c"_s, u"trap 'echo saved > flushed; exit 0' TERM; touch ready; "
                                           u"while :; do sleep 0.05; done"_s},
                    .environment = {},
                    .directory = folder});
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(folder + u"/ready"_s); }));
    ServiceManagerTestAccess::adoptProcess(manager, instance.id, process);
    process.reset();

    m_fixture.reload(); // the registry ends without a stop, as on a quit
    EXPECT_TRUE(QFile::exists(folder + u"/flushed"_s));
}

} // namespace
} // namespace kiv
