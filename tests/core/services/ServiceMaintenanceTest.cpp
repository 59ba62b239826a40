#include "core/services/registry/ServiceMaintenance.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// The registry's maintenance, through the registry that owns it and forwards to it.
class ServiceMaintenanceTest : public testing::Test
{
protected:
    ServiceManager &manager() { return m_fixture.manager(); }
    ServiceInstance create(ServiceKind kind, int port)
    {
        return manager().create(kind, u"Shop"_s, port, u"Default"_s, false, u"kiv"_s);
    }

    test::FakeHome m_home;
    test::ServiceRegistryFixture m_fixture;
};

TEST_F(ServiceMaintenanceTest, ClonesAStoppedInstanceWithItsDataAndSettings)
{
    const ServiceInstance source = create(ServiceKind::mysql, 22040);
    test::writeFile(manager().directory(source) + u"/data/ibdata1"_s, "rows");
    test::writeFile(manager().configurationPath(source),
                    "[mysqld]\n  max_connections = 50\n# key_buffer_size=1\n");
    const ServiceInstance clone = syncWait(manager().clone(source));
    EXPECT_EQ(clone.name, u"Shop copy"_s);
    EXPECT_NE(clone.port, source.port);
    EXPECT_EQ(clone.managedUsername, source.managedUsername);
    QFile data(manager().directory(clone) + u"/data/ibdata1"_s);
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    EXPECT_EQ(data.readAll(), "rows");
    QFile configuration(manager().configurationPath(clone));
    ASSERT_TRUE(configuration.open(QIODevice::ReadOnly));
    EXPECT_EQ(configuration.readAll(), "[mysqld]\n  max_connections = 50\n");
    EXPECT_FALSE(manager().isMaintaining(source));
    EXPECT_FALSE(manager().isMaintaining(clone));

    test::writeFile(manager().directory(source) + u"/runtime-policy.json"_s, R"({"schemaVersion": 2})", 0600);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().clone(source, u"Second"_s)); }),
              u"This service runtime policy is invalid. Its data was left untouched."_s);
    EXPECT_EQ(manager().instances().size(), 2U);
    EXPECT_EQ(QDir(m_fixture.root().services()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
}

TEST_F(ServiceMaintenanceTest, AClonesPortIsOneNoOtherProgramListensOn)
{
    const ServiceInstance source = create(ServiceKind::postgresql, 22047);
    test::writeFile(manager().directory(source) + u"/data/PG_VERSION"_s, "15\n");
    // The port a clone would be given, taken by another program before the clone is made.
    const int wanted = manager().suggestedPort(ServiceKind::postgresql);
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(wanted)));
    const ServiceInstance clone = syncWait(manager().clone(source));
    EXPECT_NE(clone.port, wanted);
    EXPECT_NE(clone.port, source.port);
    EXPECT_FALSE(ServiceManager::portIsOpen(clone.port));
}

TEST_F(ServiceMaintenanceTest, AMigrationSnapshotKeepsSourceAndCopyReservedUntilTheMigrationEnds)
{
    const ServiceInstance source = create(ServiceKind::postgresql, 22045);
    test::writeFile(manager().directory(source) + u"/data/PG_VERSION"_s, "15\n");
    const ServiceInstance snapshot = syncWait(manager().migrationSnapshot(source));
    EXPECT_EQ(snapshot.name, u"Migration snapshot — Shop"_s);
    EXPECT_TRUE(QFile::exists(manager().directory(snapshot) + u"/data/PG_VERSION"_s));
    EXPECT_TRUE(manager().isMaintaining(source));
    EXPECT_TRUE(manager().isMaintaining(snapshot));

    const QString refused = u"The source service changed or is busy. Review migration again."_s;
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().migrationSnapshot(source)); }), refused);
    manager().finishMigration(source);
    manager().finishMigration(snapshot);
    EXPECT_FALSE(manager().isMaintaining(source));
    EXPECT_FALSE(manager().isMaintaining(snapshot));
    ServiceInstance renamed = source;
    renamed.name = u"Old name"_s;
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().migrationSnapshot(renamed)); }), refused);

    // A snapshot that cannot be made leaves no copy behind and nothing reserved.
    test::writeFile(manager().directory(source) + u"/runtime-policy.json"_s, R"({"schemaVersion": 2})", 0600);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().migrationSnapshot(source)); }),
              u"This service runtime policy is invalid. Its data was left untouched."_s);
    EXPECT_EQ(manager().instances().size(), 2U);
    EXPECT_FALSE(manager().isMaintaining(source));
}

TEST_F(ServiceMaintenanceTest, MovesADatabaseToAnotherFreePort)
{
    const ServiceInstance postgres = create(ServiceKind::postgresql, 22050);
    const ServiceInstance other = create(ServiceKind::redis, 22051);
    EXPECT_EQ(syncWait(manager().moveToPort(postgres, 22050)), postgres);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().moveToPort(postgres, 1023)); }),
              u"Choose a port from 1024 to 65534."_s);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().moveToPort(other, 22060)); }),
              u"Wait for this service’s current operation to finish, then try again."_s);
    EXPECT_EQ(
        test::outcome([&] { (void)syncWait(manager().moveToPort(postgres, 22051)); }),
        u"Port 22051 is still in use. Stop the original server in its app, then try again. Your KIV service "
        "is still available on port 22050."_s);
    const ServiceInstance typesense = create(ServiceKind::typesense, 22055);
    ASSERT_TRUE(typesense.secondaryPort.has_value());
    EXPECT_EQ(
        test::outcome([&] { (void)syncWait(manager().moveToPort(postgres, *typesense.secondaryPort)); }),
        u"Port %1 is still in use. Stop the original server in its app, then try again. Your KIV service "
        "is still available on port 22050."_s.arg(*typesense.secondaryPort));
    const int free = test::freeLoopbackPort();

    // A cancelled switch still puts the previous port back before it ends.
    CancellationToken cancel;
    cancel.cancel();
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().moveToPort(postgres, free, cancel)); }),
              u"cancelled"_s);
    EXPECT_EQ(manager().instances().front(), postgres);
    EXPECT_FALSE(manager().isMaintaining(postgres));

    const ServiceInstance moved = syncWait(manager().moveToPort(postgres, free));
    EXPECT_EQ(moved.port, free);
    EXPECT_EQ(m_fixture.reload().instances().front().port, free);
}

} // namespace
} // namespace kiv
