#include "core/externaldb/copy/ExternalDatabaseHandoffCheck.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "StoppedInstallation.h"
#include "core/foundation/DataRoot.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/RunWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Discovery over empty folders: it finds nothing, so each server is checked as it was given.
ExternalDatabaseDiscovery::Places nowhere(const QTemporaryDir &folder)
{
    ExternalDatabaseDiscovery::Places places;
    places.home = folder.path();
    places.dataRoot = folder.path();
    places.proc = folder.path();
    return places;
}

TEST(ExternalDatabaseHandoffCheck, ChecksEachServerInTurnAndTellsAnUnreadableOneFromARunningOne)
{
    test::TemporaryDataRoot root;
    test::FakeEngines engines;
    ServiceManager services(ServiceManager::Context{
        .root = DataRoot(root.path()), .engines = &engines, .ports = test::servicePortsOfItsOwn()});
    QTemporaryDir empty;
    const test::StoppedInstallation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const ExternalDatabaseConnection stopped = postgres.connection(test::freeLoopbackPort());
    ExternalDatabaseConnection unlocated = postgres.connection(test::freeLoopbackPort());
    unlocated.recoverySource.reset();
    const int busyPort = test::freeLoopbackPort();
    const ExternalDatabaseConnection running = postgres.connection(busyPort);
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(busyPort)));

    struct Case
    {
        const char *label;
        bool verifyStopped;
        std::map<QUuid, ExternalDatabaseHandoffCheck::Outcome> outcomes;
    };
    const QString unreadable =
        u"KIV could not locate Old Postgres’s data folder and matching engine. Choose Back "
        u"and Scan Again to refresh its installation details."_s;
    const QString stillRunning =
        u"Port %1 is still in use. Stop Ruru’s database services, quit that app, and "
        u"choose Done, Continue again. KIV will keep this same port."_s.arg(busyPort);
    const Case cases[] = {
        {"compatibility only",
         false,
         {{stopped.id, {std::nullopt, false, false}},
          {unlocated.id, {unreadable, true, false}},
          {running.id, {std::nullopt, false, false}}}},
        {"compatible and stopped",
         true,
         {{stopped.id, {std::nullopt, false, true}},
          {unlocated.id, {unreadable, true, false}},
          {running.id, {stillRunning, false, false}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ExternalDatabaseHandoffCheck check({.services = &services, .places = nowhere(empty)},
                                           {stopped, unlocated, running}, c.verifyStopped);
        std::vector<QUuid> checked;
        int finished = 0;
        QObject::connect(&check, &ExternalDatabaseHandoffCheck::progressChanged, &check, [&] {
            if (check.checkingServer() && (checked.empty() || checked.back() != *check.checkingServer())) {
                checked.push_back(*check.checkingServer());
            }
        });
        QObject::connect(&check, &ExternalDatabaseHandoffCheck::finished, &check, [&] { ++finished; });
        const RunOutcome ended = test::awaitRun(check);
        EXPECT_EQ(checked, (std::vector<QUuid>{stopped.id, unlocated.id, running.id}));
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(ended.cancelled);
        EXPECT_FALSE(check.checkingServer());
        ASSERT_TRUE(check.refreshed());
        EXPECT_EQ(*check.refreshed(), (std::vector<ExternalDatabaseConnection>{stopped, unlocated, running}));
        ASSERT_EQ(check.outcomes().size(), c.outcomes.size());
        for (const auto &[id, expected] : c.outcomes) {
            const ExternalDatabaseHandoffCheck::Outcome &outcome = check.outcomes().at(id);
            EXPECT_EQ(outcome.refusal, expected.refusal);
            EXPECT_EQ(outcome.incompatible, expected.incompatible);
            EXPECT_EQ(outcome.stopped, expected.stopped);
        }
    }

    // A cancelled check looks at no server and says so.
    CancellationToken cancel;
    cancel.cancel();
    ExternalDatabaseHandoffCheck check({.services = &services, .places = nowhere(empty)}, {stopped}, true,
                                       cancel);
    EXPECT_TRUE(test::awaitRun(check).cancelled);
    EXPECT_TRUE(check.isFinished());
    EXPECT_TRUE(check.outcomes().empty());
}

} // namespace
} // namespace kiv
