#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

#include <limits>

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString choosePort = u"Choose a database port from 1024 to 65534."_s;
const QString noPort = u"No available database port was found. Stop an unused service and retry."_s;
const QString badDestination = u"Choose a name and an unused port for the new KIV service."_s;

QString stillInUse(int port)
{
    return u"Port "_s + QString::number(port) +
           u" is still in use. Stop the original database services and quit their app, then continue. KIV "
           u"will "
           u"keep this installation’s existing port."_s;
}

/// A registry over a temporary data root, with one instance holding two ports, and a listener.
class CopyManagerFixture : public testing::Test
{
protected:
    CopyManagerFixture()
        : m_services(ServiceManager::Context{
              .root = DataRoot(m_root.path()), .engines = &m_engines, .ports = test::servicePortsOfItsOwn()})
        , m_manager(&m_services, {})
    {
        // MinIO holds its console on the next port.
        const ServiceInstance store =
            m_services.create(ServiceKind::minio, u"Store"_s, test::freeLoopbackPorts(2), u"Default"_s, false,
                              managedUsernameKiv);
        main = store.port;
        second = *store.secondaryPort;
        EXPECT_TRUE(m_listener.listen(QHostAddress::LocalHost));
        listening = m_listener.serverPort();
    }

    test::TemporaryDataRoot m_root;
    test::FakeEngines m_engines;
    ServiceManager m_services;
    ExternalDatabaseCopyManager m_manager;
    QTcpServer m_listener;
    int main = 0;
    int second = 0;
    int listening = 0;
};

TEST_F(CopyManagerFixture, PortSearchSkipsRegisteredReservedAndListeningPortsAndNeverWraps)
{
    const int found = m_manager.availableDestinationPort(main, {});
    EXPECT_GT(found, second);
    EXPECT_NE(found, listening);
    EXPECT_NE(m_manager.availableDestinationPort(listening, {}), listening);
    const int free = test::freeLoopbackPort();
    EXPECT_EQ(m_manager.availableDestinationPort(free, {}), free);
    EXPECT_GT(m_manager.availableDestinationPort(free, {free}), free);

    EXPECT_EQ(test::outcome([&] { m_manager.availableDestinationPort(1023, {}); }), choosePort);
    EXPECT_EQ(test::outcome([&] { m_manager.availableDestinationPort(65535, {}); }), choosePort);
    EXPECT_EQ(test::outcome([&] { m_manager.availableDestinationPort(65534, {65534}); }), noPort);
}

TEST_F(CopyManagerFixture, HandoffAndDestinationRulesRefuseEveryUnusablePort)
{
    const int free = test::freeLoopbackPort();
    struct Case
    {
        const char *label;
        int port;
        std::set<int> reserved;
        bool free;
    };
    const Case cases[] = {
        {"free", free, {}, true},
        {"below the range", 1023, {}, false},
        {"above the range", 65535, {}, false},
        {"registered main port", main, {}, false},
        {"registered second port", second, {}, false},
        {"something listens", listening, {}, false},
        {"reserved by the caller", free, {free}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { m_manager.validateHandoffPort(c.port, c.reserved); }),
                  c.free ? u"ok"_s : stillInUse(c.port));
        // The destination rule does not know the caller's reservations.
        EXPECT_EQ(test::outcome([&] { m_manager.validateDestination(u"Copy"_s, c.port); }),
                  c.free || !c.reserved.empty() ? u"ok"_s : badDestination);
    }

    const QString seventyEight(78, u'n');
    const struct
    {
        const char *label;
        QString name;
        bool usable;
    } names[] = {
        {"only spaces", u"   "_s, false},
        {"81 characters", QString(81, u'n'), false},
        {"80 characters with the spaces", u' ' + seventyEight + u' ', true},
        {"80 perceived characters of 160 code units", QString(80, u'e').replace(u"e"_s, u"e\u0301"_s), true},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.label);
        EXPECT_EQ(test::outcome([&] { m_manager.validateDestination(n.name, free); }),
                  n.usable ? u"ok"_s : badDestination);
    }
}

TEST_F(CopyManagerFixture, TheProposedNameIsNoRegisteredOrReservedNameAndATakenNameIsRefused)
{
    const struct
    {
        QString preferred;
        std::set<QString> reserved;
        QString proposed;
    } cases[] = {
        {u"Cache"_s, {}, u"Cache"_s},
        {u" Cache "_s, {}, u"Cache"_s},
        {u"Store"_s, {}, u"Store 2"_s},
        {u" Store "_s, {}, u"Store 2"_s},
        {u"Store"_s, {u"Store 2"_s, u"Store 3"_s}, u"Store 4"_s},
        {u"Cache"_s, {u"Cache"_s}, u"Cache 2"_s},
        {u"store"_s, {}, u"store"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preferred.toStdString());
        EXPECT_EQ(m_manager.availableDestinationName(c.preferred, c.reserved), c.proposed);
    }
    const int free = test::freeLoopbackPort();
    const QString taken = u"A KIV service already has this name. Choose another name for the new service."_s;
    EXPECT_EQ(test::outcome([&] { m_manager.validateDestination(u"Store"_s, free); }), taken);
    EXPECT_EQ(test::outcome([&] { m_manager.validateDestination(u" Store "_s, free); }), taken);
    EXPECT_EQ(test::outcome([&] { m_manager.validateDestination(u"Store 2"_s, free); }), u"ok"_s);
}

TEST_F(CopyManagerFixture, ARefusalBeforeTheChecksLeavesTheManagerIdle)
{
    int changes = 0;
    QObject::connect(&m_manager, &ExternalDatabaseCopyManager::stateChanged, [&changes] { ++changes; });
    const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Source"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5432, std::nullopt,
        u"shop"_s, u"shop"_s, u"Other"_s);
    EXPECT_EQ(
        test::awaitOutcome(m_manager.review(connection, {}, {u"shop"_s}, u"Copy"_s, 1023, {}, false, false)),
        choosePort);
    EXPECT_EQ(test::awaitOutcome(
                  m_manager.review(connection, {}, {u"shop"_s}, u"Copy"_s, listening, {}, true, false)),
              stillInUse(listening));
    EXPECT_EQ(
        test::awaitOutcome(m_manager.review(connection, {}, {u"shop"_s}, u" "_s, main, {}, false, false)),
        badDestination);

    ExternalDatabaseCopyReview review;
    review.sourceConnection = connection;
    review.destinationName = u"Copy"_s;
    review.destinationPort = test::freeLoopbackPort();
    EXPECT_EQ(test::awaitOutcome(m_manager.copy(review, {}, false)),
              u"Pause the applications and jobs writing to these databases, then confirm before copying."_s);
    review.destinationPort = second;
    EXPECT_EQ(test::awaitOutcome(m_manager.copy(review, {}, true)), badDestination);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(m_manager.isBusy());
}

TEST(ExternalDatabaseCopyManager, DiskSpaceNeedsThreeTimesTheEstimateAndAtLeast256MB)
{
    const QString tooSmall =
        u"There isn’t enough free space for the backup and restored databases. Free at least "
        u"three times the selected database size, then try again."_s;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const struct
    {
        const char *label;
        std::int64_t estimate;
        std::optional<std::int64_t> available;
        bool fits;
    } cases[] = {
        {"100 MB needs 300 MB", 100'000'000, 300'000'000, true},
        {"100 MB with a byte less", 100'000'000, 299'999'999, false},
        {"1 KB still needs 256 MB", 1'000, 255'999'999, false},
        {"1 KB with 256 MB", 1'000, 256'000'000, true},
        {"a triple that overflows", largest / 3 + 1, largest, false},
        {"unknown space passes", largest, std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(
            test::outcome([&] { ExternalDatabaseCopyManager::requireDiskSpace(c.estimate, c.available); }),
            c.fits ? u"ok"_s : tooSmall);
    }
}

TEST(ExternalDatabaseCopyManager, DumpArgumentsAndNotesFollowTheEngine)
{
    EXPECT_EQ(ExternalDatabaseCopyManager::dumpArguments(ServiceKind::postgresql, {u"a"_s}),
              (QStringList{u"--format=custom"_s, u"--no-tablespaces"_s, u"--dbname=a"_s}));
    const QStringList common{
        u"--single-transaction"_s, u"--skip-lock-tables"_s, u"--routines"_s,      u"--events"_s,
        u"--triggers"_s,           u"--hex-blob"_s,         u"--no-tablespaces"_s};
    EXPECT_EQ(ExternalDatabaseCopyManager::dumpArguments(ServiceKind::mysql, {u"b"_s, u"a"_s}),
              (common + QStringList{u"--set-gtid-purged=OFF"_s, u"--databases"_s, u"b"_s, u"a"_s}));
    EXPECT_EQ(ExternalDatabaseCopyManager::dumpArguments(ServiceKind::mariaDB, {u"a"_s}),
              (common + QStringList{u"--databases"_s, u"a"_s}));

    ExternalDatabaseCopyReview review;
    review.sourceConnection.kind = ServiceKind::mysql;
    review.sourceVersion = u"8.0.36"_s;
    review.databases = {u"blog"_s, u"shop"_s};
    review.accountPolicy = u"Policy."_s;
    const QUuid instance = QUuid::fromString(u"{0f8fad5b-d9cb-469f-a165-70867728950e}"_s);
    EXPECT_EQ(ExternalDatabaseCopyManager::recoveryNotes(review, instance),
              u"KIV database copy\nSource: MySQL 8.0.36\nDestination service: "
              u"0F8FAD5B-D9CB-469F-A165-70867728950E\n"
              u"Databases: blog, shop\nPolicy.\n"_s);
}

} // namespace
} // namespace kiv
