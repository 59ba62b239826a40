#include "core/services/registry/ServiceManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "fixtures/ServiceStandInPackages.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

class ServiceEditing : public testing::Test
{
protected:
    ServiceManager &manager() { return m_fixture.manager(); }
    ServiceInstance create(ServiceKind kind, std::optional<int> port = std::nullopt,
                           const QString &name = u"S"_s)
    {
        return manager().create(kind, name, port, u"Default"_s, false, u"kiv"_s);
    }

    test::ServiceRegistryFixture m_fixture;
};

TEST_F(ServiceEditing, SuggestsPortsAroundInstancesAndListeners)
{
    // Ports that another test run on this machine holds would shift the choices; stay clear of them.
    if (ServiceManager::portIsOpen(8025) || ServiceManager::portIsOpen(1025) ||
        ServiceManager::portIsOpen(8108) || ServiceManager::portIsOpen(8107) ||
        ServiceManager::portIsOpen(3306) || ServiceManager::portIsOpen(3307)) {
        GTEST_SKIP() << "a default port is in use on this machine";
    }
    m_fixture.ports = ServicePortSuggestion::standard();
    m_fixture.reload();
    const ServiceInstance mail = create(ServiceKind::mailpit);
    EXPECT_EQ(mail.ports(), (std::vector<int>{8025, 1025}));
    EXPECT_EQ(create(ServiceKind::mailpit).ports(), (std::vector<int>{8026, 8027}));

    create(ServiceKind::meilisearch, 8107);
    EXPECT_EQ(create(ServiceKind::typesense).ports(), (std::vector<int>{8109, 8110}));

    create(ServiceKind::mariaDB);
    EXPECT_EQ(create(ServiceKind::mysql).port, 3307);
    EXPECT_EQ(test::outcome([&] { create(ServiceKind::mysql, 3306); }),
              u"Another KIV service already uses this port."_s);

    create(ServiceKind::minio, 9100);
    EXPECT_EQ(test::outcome([&] { create(ServiceKind::redis, 9101); }),
              u"Another KIV service already uses this port."_s);
    EXPECT_EQ(manager().suggestedPort(ServiceKind::memcached, {11211}), test::freePortFrom(11212));
    EXPECT_FALSE(ServiceManager::portIsOpen(0));
    EXPECT_FALSE(ServiceManager::portIsOpen(70000));
}

TEST_F(ServiceEditing, ADataRootWithPortsOfItsOwnIsSuggestedOnlyThose)
{
    const int first = m_fixture.ports.first;
    m_fixture.ports.last = first + 3;
    m_fixture.reload();
    EXPECT_EQ(create(ServiceKind::mariaDB).port, first);
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(first + 1)));
    // A second port of its own follows the main one rather than the kind's fixed pair.
    EXPECT_EQ(create(ServiceKind::mailpit).ports(), (std::vector<int>{first + 2, first + 3}));
    EXPECT_EQ(manager().suggestedPort(ServiceKind::redis), 65535);
    EXPECT_EQ(test::outcome([&] { create(ServiceKind::redis); }), u"Choose a port from 1024 to 65534."_s);
}

TEST_F(ServiceEditing, ChecksNamesIdentitiesAndVersionsOnCreate)
{
    EXPECT_EQ(create(ServiceKind::redis, 21000, u"  Orders DB \n"_s).name, u"Orders DB"_s);
    EXPECT_EQ(create(ServiceKind::redis, 21001, u"   "_s).name, u"Redis"_s);
    EXPECT_EQ(create(ServiceKind::redis, 21002, QString(100, u'x')).name, QString(80, u'x'));
    EXPECT_EQ(test::outcome(
                  [&] { manager().create(ServiceKind::redis, u"R"_s, 80, u"Default"_s, false, u"root"_s); }),
              u"The managed service identity is invalid."_s);
    EXPECT_EQ(test::outcome([&] {
                  manager().create(ServiceKind::postgresql, u"P"_s, 21003, u"17.2"_s, false, u"kiv"_s);
              }),
              u"This version is not supported by KIV’s installer."_s);
    EXPECT_EQ(test::outcome([&] { create(ServiceKind::redis, 1023); }),
              u"Choose a port from 1024 to 65534."_s);
    EXPECT_EQ(
        manager()
            .create(ServiceKind::minio, u"M"_s, 21004, u"RELEASE.2025-01-02T03-04-05Z"_s, false, u"kiv"_s)
            .version,
        u"RELEASE.2025-01-02T03-04-05Z"_s);
}

TEST_F(ServiceEditing, AGivenPortIsTheOnlyOneProbed)
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 11211)) {
        GTEST_SKIP() << "the default Memcached port is in use on this machine";
    }
    EXPECT_EQ(create(ServiceKind::memcached, 21020).port, 21020);
    EXPECT_FALSE(listener.waitForNewConnection(0)) << "the default port was probed";
    EXPECT_EQ(test::outcome([&] {
                  manager().create(ServiceKind::postgresql, u"P"_s, 21021, u"16\n"_s, false, u"kiv"_s);
              }),
              u"This version is not supported by KIV’s installer."_s);
}

TEST_F(ServiceEditing, WritesTheRuntimeRecordsOfTheInstalledEngine)
{
    PrebuiltServiceDownload::InstalledRuntime runtime;
    runtime.package = Fixture::package(ServiceKind::redis, u"7.0.15"_s);
    m_fixture.engines.packages[ServiceKind::redis] = runtime;
    const ServiceInstance redis = create(ServiceKind::redis, 21010);
    const QString folder = manager().directory(redis);
    QFile binding(folder + u"/runtime.json"_s);
    ASSERT_TRUE(binding.open(QIODevice::ReadOnly));
    const QByteArray text = binding.readAll();
    EXPECT_TRUE(text.contains("\"packageID\": \"" + runtime.package.id.toUtf8() + "\"")) << text.constData();
    EXPECT_TRUE(text.contains("\"version\": \"7.0.15\""));
    QFile policy(folder + u"/runtime-policy.json"_s);
    ASSERT_TRUE(policy.open(QIODevice::ReadOnly));
    EXPECT_EQ(policy.readAll(), "{\n  \"schemaVersion\": 1\n}\n");
    EXPECT_FALSE(QFile::exists(manager().directory(create(ServiceKind::valkey, 21011)) + u"/runtime.json"_s));
}

// A download that meets a full disk says so as an install does, on every road that waits for it,
// never naming the download's hidden staging file.
TEST_F(ServiceEditing, AnEngineDownloadOnAFullDiskIsSaidInTheInstallsSentence)
{
    const QString staging =
        m_fixture.root().serviceRuntimes() + u"/redis/.download-6F1C/KIV-Service-Download-6F1C"_s;
    m_fixture.engines.installFailure =
        std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), staging.toStdString()));
    const QString sentence = u"KIV could not install Redis: the disk is full."_s;

    EXPECT_EQ(test::outcome(
                  [&] { syncWait(manager().add(ServiceKind::redis, u"R"_s, 21030, u"Default"_s, false)); }),
              sentence);
    syncWait(manager().install(ServiceKind::redis, u"Default"_s, CancellationToken()));
    EXPECT_EQ(manager().lastError(), sentence);
    EXPECT_EQ(m_fixture.engines.installs, 2);
}

TEST_F(ServiceEditing, LeavesNoFolderBehindWhenTheRegistryCannotBeSaved)
{
    const ServiceInstance first = create(ServiceKind::redis, 21020);
    // A folder where the file belongs makes the rename of the save fail.
    QFile::remove(m_fixture.root().servicesRegistry());
    QDir().mkpath(m_fixture.root().servicesRegistry());
    EXPECT_NE(test::outcome([&] { create(ServiceKind::redis, 21021); }), u"ok"_s);
    EXPECT_EQ(manager().instances().size(), 1U);
    EXPECT_EQ(QDir(m_fixture.root().services()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{StoredJson::uuid(first.id)});
}

TEST_F(ServiceEditing, UpdatesOnlyTheFieldsAUserMayChange)
{
    ServiceInstance redis = create(ServiceKind::redis, 21030);
    const ServiceInstance other = create(ServiceKind::memcached, 21031);
    struct Case
    {
        const char *label;
        std::function<void(ServiceInstance &)> change;
        QString message;
    };
    const Case cases[] = {
        {"tls", [](ServiceInstance &i) { i.tlsEnabled = true; },
         u"Use the service HTTPS setting to change its certificate configuration."_s},
        {"version", [](ServiceInstance &i) { i.version = u"8.2"_s; },
         u"Create a new service to use a different database engine or version. Existing data must be "
         u"migrated "
         "with that database’s tools."_s},
        {"blank name", [](ServiceInstance &i) { i.name = u"   "_s; },
         u"Enter a name and a port from 1024 to 65534."_s},
        {"low port", [](ServiceInstance &i) { i.setPort(1000); },
         u"Enter a name and a port from 1024 to 65534."_s},
        {"taken port", [](ServiceInstance &i) { i.setPort(21031); },
         u"Another KIV service already uses this port."_s},
        {"gone", [](ServiceInstance &i) { i.id = QUuid::createUuid(); }, u"The service no longer exists."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ServiceInstance changed = redis;
        c.change(changed);
        EXPECT_EQ(test::outcome([&] { manager().update(changed); }), c.message);
        EXPECT_EQ(manager().instances().front(), redis);
    }
    ServiceInstance renamed = redis;
    renamed.name = u" Cache "_s;
    renamed.setPort(21032);
    renamed.usesPrivateDatabaseCredentials = true;
    manager().update(renamed);
    EXPECT_EQ(manager().instances().front(), renamed);
    renamed.usesPrivateDatabaseCredentials = false;
    EXPECT_EQ(test::outcome([&] { manager().update(renamed); }),
              u"This service requires its private management credentials."_s);

    manager().setAutoStart(true, other);
    EXPECT_TRUE(manager().instances().back().autoStart);
    ServiceInstance removed = other;
    removed.id = QUuid::createUuid();
    manager().setAutoStart(true, removed);
    EXPECT_TRUE(m_fixture.reload().instances().back().autoStart);
}

/// Adding through the real signed packages of a loopback catalogue.
class ServiceAdding : public testing::Test
{
protected:
    ServiceAdding()
        : m_origin(m_served.path())
        , m_engines(m_dataRoot.path(),
                    PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                           .publicKey = m_key.publicKey()},
                    m_origin.sessionConfiguration())
        , m_manager(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                            .engines = &m_engines,
                                            .ports = test::servicePortsOfItsOwn()})
    {
        Fixture::publish(m_origin, m_redis);
        Fixture::publishCatalogue(m_origin, m_key, {m_redis.package});
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    const Fixture::EnginePackage &m_redis = Fixture::redis();
    PackagedServiceEngines m_engines;
    ServiceManager m_manager;
};

QCoro::Task<std::vector<ServiceInstance>> addTwice(ServiceManager *manager)
{
    QCoro::Task<ServiceInstance> first =
        manager->add(ServiceKind::redis, u"One"_s, std::nullopt, u"Default"_s, false);
    QCoro::Task<ServiceInstance> second =
        manager->add(ServiceKind::redis, u"Two"_s, std::nullopt, u"Default"_s, false);
    std::vector<ServiceInstance> added;
    added.push_back(co_await std::move(first));
    added.push_back(co_await std::move(second));
    co_return added;
}

TEST_F(ServiceAdding, InstallsTheEngineOnceForTwoAddsAndAvoidsAListeningPort)
{
    QTcpServer listener;
    (void)listener.listen(QHostAddress::LocalHost, 6379); // taken by someone else is as good
    ASSERT_TRUE(ServiceManager::portIsOpen(6379));
    // The engine's default port and the next free ones, as the app suggests them.
    ServiceManager standard(
        ServiceManager::Context{.root = DataRoot(m_dataRoot.path()), .engines = &m_engines});

    const std::vector<ServiceInstance> added = syncWait(addTwice(&standard));
    EXPECT_EQ(m_origin.requestCount(u'/' + m_redis.package.archive.path), 1);
    EXPECT_EQ(std::min(added[0].port, added[1].port), test::freePortFrom(6380));
    EXPECT_NE(added[1].port, added[0].port);
    EXPECT_FALSE(standard.isBusy());
    EXPECT_TRUE(standard.availableKinds().at(ServiceKind::redis));

    const QString secret = ServiceInstanceFolder::secretPath(standard.root(), added[0]);
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(secret).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(status.st_size, 64);

    EXPECT_EQ(test::outcome([&] {
                  (void)syncWait(standard.add(ServiceKind::redis, u"R"_s, 6379, u"Default"_s, false));
              }),
              u"This port is already in use. Choose an available port before adding the service."_s);
}

QCoro::Task<> installing(ServiceManager *manager, CancellationToken cancel, bool *ended)
{
    co_await manager->install(ServiceKind::redis, u"Default"_s, std::move(cancel));
    *ended = true;
}

TEST_F(ServiceAdding, AJoinerThatGivesUpLeavesTheInstallationToTheOthers)
{
    // The archive download hangs until its client leaves: the installation runs until cancelled.
    m_origin.setFault(u'/' + m_redis.package.archive.path, {.stallAfter = 10});
    const CancellationToken first;
    const CancellationToken second;
    bool firstEnded = false;
    bool secondEnded = false;
    QCoro::Task<> one = installing(&m_manager, first, &firstEnded);
    ASSERT_TRUE(test::waitUntil([&] { return m_manager.isBusy(); }));
    QCoro::Task<> two = installing(&m_manager, second, &secondEnded);
    EXPECT_EQ(test::awaitOutcome(m_manager.add(ServiceKind::redis, u"R"_s, std::nullopt, u"7.0"_s, false)),
              u"Wait for the current service installation to finish, then try again."_s);

    first.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return firstEnded; }));
    EXPECT_TRUE(m_manager.isBusy());
    EXPECT_FALSE(secondEnded);

    second.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return secondEnded && !m_manager.isBusy(); }));
    EXPECT_EQ(m_manager.operation(), QString());
    EXPECT_EQ(m_manager.installationProgress(), std::nullopt);
    EXPECT_EQ(m_manager.lastError(), std::nullopt);
}

/// A download reports its bytes many times a second: only what shows the progress hears of it,
/// while the start and end of the work reach everyone.
TEST_F(ServiceAdding, ADownloadsProgressIsNotAChangeOfTheRegistry)
{
    int changes = 0;
    int progress = 0;
    QObject counting; // the connections end with the test's counters
    QObject::connect(&m_manager, &ServiceManager::changed, &counting, [&changes] { ++changes; });
    QObject::connect(&m_manager, &ServiceManager::installationProgressed, &counting,
                     [&progress] { ++progress; });
    const QString downloading = u"Downloading Redis…"_s;
    ServiceManagerTestAccess::setBusy(m_manager, true, downloading,
                                      ServiceInstallationProgress{downloading, 0, 100});
    EXPECT_EQ(changes, 1);
    for (const std::int64_t received : {10, 20, 30}) {
        ServiceManagerTestAccess::setBusy(m_manager, true, downloading,
                                          ServiceInstallationProgress{downloading, received, 100});
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(progress, 3);
    EXPECT_EQ(m_manager.installationProgress()->receivedBytes, 30);
    ServiceManagerTestAccess::setBusy(m_manager, true, u"Verifying Redis…"_s, std::nullopt);
    ServiceManagerTestAccess::setBusy(m_manager, false, QString(), std::nullopt);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(progress, 3);
}

TEST_F(ServiceAdding, CancelAndWaitReturnsOnceTheInstallationHasEnded)
{
    EXPECT_FALSE(m_manager.canCancelOperation());
    test::awaitWithin(m_manager.cancelAndWait()); // nothing runs: returns at once

    m_origin.setFault(u'/' + m_redis.package.archive.path, {.stallAfter = 10});
    bool ended = false;
    QCoro::Task<> running = installing(&m_manager, {}, &ended);
    ASSERT_TRUE(test::waitUntil([&] { return m_manager.isBusy(); }));
    EXPECT_TRUE(m_manager.canCancelOperation());
    test::awaitWithin(m_manager.cancelAndWait());
    EXPECT_FALSE(m_manager.isBusy());
    EXPECT_FALSE(m_manager.canCancelOperation());
    EXPECT_EQ(m_manager.lastError(), std::nullopt);
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
}

TEST_F(ServiceAdding, AChangedPackageIsNeitherOpenedNorSkippedByTheUpdateCheck)
{
    const ServiceInstance redis =
        syncWait(m_manager.add(ServiceKind::redis, u"Cache"_s, std::nullopt, u"Default"_s, false));
    ServiceManagerTestAccess::setStatus(m_manager, redis.id, ServiceStatus::running());
    const std::optional<QString> client = m_manager.clientExecutable(redis);
    ASSERT_TRUE(client.has_value());
    {
        QFile changed(*client);
        ASSERT_TRUE(changed.open(QIODevice::Append));
        changed.write("\n");
    }
    const QString refusal = test::awaitOutcome(m_manager.clientCommand(redis));
    EXPECT_NE(refusal, u"ok"_s);
    EXPECT_FALSE(QFile::exists(m_manager.root().terminal() + u"/service-"_s + StoredJson::uuid(redis.id) +
                               u".command"_s));

    // A receipt that no longer reads makes the whole check fail instead of quietly offering nothing.
    const QString receipt =
        QFileInfo(*m_manager.executable(redis)).absolutePath() + u"/../../signed-receipt.json"_s;
    ASSERT_TRUE(QFile::exists(receipt));
    test::writeFile(receipt, "{}");
    test::awaitWithin(m_manager.checkForRuntimeUpdates(true));
    EXPECT_TRUE(m_manager.runtimeUpdateCheckError().has_value());
}

TEST_F(ServiceAdding, RefusesAVersionTheInstallerDoesNotOffer)
{
    test::awaitWithin(m_manager.install(ServiceKind::redis, u"7"_s));
    EXPECT_EQ(m_manager.lastError(), u"This version is not supported by KIV’s installer."_s);
    EXPECT_FALSE(m_manager.isBusy());
}

TEST_F(ServiceAdding, OpensTheSignedPackagesClientOnARunningInstance)
{
    const ServiceInstance redis =
        syncWait(m_manager.add(ServiceKind::redis, u"Cache"_s, std::nullopt, u"Default"_s, false));
    EXPECT_EQ(test::outcome([&] { (void)syncWait(m_manager.clientCommand(redis)); }),
              u"Start this service and install its native command-line client before opening a terminal."_s);

    const std::optional<QString> server = m_manager.executable(redis);
    ASSERT_TRUE(server.has_value());
    QProcess process;
    process.start(*server,
                  {u"--port"_s, QString::number(redis.port), u"--bind"_s, u"127.0.0.1"_s, u"--save"_s, u""_s,
                   u"--appendonly"_s, u"no"_s, u"--dir"_s, m_manager.directory(redis) + u"/data"_s});
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(test::waitUntil([&] { return ServiceManager::portIsOpen(redis.port); }));
    ServiceManagerTestAccess::setStatus(m_manager, redis.id, ServiceStatus::running());

    const QString script = syncWait(m_manager.clientCommand(redis));
    EXPECT_EQ(script,
              m_manager.root().terminal() + u"/service-"_s + StoredJson::uuid(redis.id) + u".command"_s);
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.startsWith("#!/bin/bash\nunset PGPASSWORD")) << text.constData();
    EXPECT_TRUE(text.endsWith(" '-h' '127.0.0.1' '-p' '" + QByteArray::number(redis.port) + "'\n"));
    EXPECT_EQ(file.permissions() & (QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther), QFile::ExeOwner);

    QProcess client;
    client.start(u"/bin/bash"_s, {script});
    client.write("PING\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(10000));
    EXPECT_EQ(client.readAllStandardOutput().trimmed(), "PONG");

    process.terminate();
    process.waitForFinished(5000);
}

TEST_F(ServiceAdding, InstallsTheSignedMongoDBShellOnceAndOpensItOnAnInstance)
{
    const Fixture::EnginePackage &mongo = Fixture::mongoDB();
    Fixture::publish(m_origin, mongo);
    Fixture::publishCatalogue(m_origin, m_key, {m_redis.package, mongo.package});
    EXPECT_EQ(test::awaitOutcome(m_manager.installClient(ServiceKind::redis)),
              u"This client is included with its service runtime. Install that runtime first."_s);
    EXPECT_EQ(m_origin.requestCount(u"/services-manifest.json"_s), 0);

    test::awaitWithin(m_manager.installClient(ServiceKind::mongodb));
    test::awaitWithin(m_manager.installClient(ServiceKind::mongodb));
    EXPECT_EQ(m_origin.requestCount(u'/' + mongo.package.archive.path), 1);

    const ServiceInstance instance =
        m_manager.create(ServiceKind::mongodb, u"Documents"_s, std::nullopt, u"Default"_s, false, u"kiv"_s);
    ServiceManagerTestAccess::setStatus(m_manager, instance.id, ServiceStatus::running());
    const QString script = syncWait(m_manager.clientCommand(instance));
    QProcess shell;
    shell.start(u"/bin/bash"_s, {script});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(shell.readAllStandardOutput(),
              "--norc mongodb://127.0.0.1:" + QByteArray::number(instance.port) + "\n");
}

TEST_F(ServiceAdding, RefusesAMongoDBPackageWithoutItsShell)
{
    const Fixture::EnginePackage &mongo = Fixture::mongoDB(false);
    Fixture::publish(m_origin, mongo);
    Fixture::publishCatalogue(m_origin, m_key, {mongo.package});
    EXPECT_EQ(test::awaitOutcome(m_manager.installClient(ServiceKind::mongodb)),
              u"The signed MongoDB package does not contain its command-line client."_s);
    const ServiceInstance instance =
        m_manager.create(ServiceKind::mongodb, u"Documents"_s, std::nullopt, u"Default"_s, false, u"kiv"_s);
    EXPECT_EQ(m_manager.clientExecutable(instance), std::nullopt);
}

} // namespace
} // namespace kiv
