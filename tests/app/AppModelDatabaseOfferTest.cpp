// The app model's offer of database servers that other tools run on this machine: a real
// MariaDB started outside KIV is found by the model's own scan, offered once, and its dismissal
// is remembered in the adoption store.
#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppModel.h"
#include "app/model/DatabaseOffer.h"
#include "app/support/DatabaseOfferFixture.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionReceipt.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

using test::holdsPort;

class AppModelDatabaseOffer : public test::DatabaseOfferFixture
{};

TEST_F(AppModelDatabaseOffer, OffersAFoundServerOnceAndRemembersTheDismissal)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    makeModel();
    loadAndScan();
    ASSERT_TRUE(holdsPort(model->databaseAdoption().candidates(), server.port()));

    // Not while the window is hidden or an error is shown; once both clear, the offer opens.
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().automaticOffer);
    model->setError(u"Something failed."_s);
    model->databaseDiscovery().setMainWindowReady(true);
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().automaticOffer);
    model->setError(std::nullopt);
    // The found servers are weighed (does one run?) off the main thread before the offer opens.
    ASSERT_TRUE(test::waitUntil(
        [&] { return model->databaseDiscovery().databaseOffer().automaticOffer.has_value(); }));
    EXPECT_TRUE(holdsPort(*model->databaseDiscovery().databaseOffer().automaticOffer, server.port()));
    EXPECT_TRUE(model->databaseDiscovery().databaseOffer().showConnectDatabase);

    // Dismissing postpones exactly the offered servers; no second offer in this launch.
    const std::vector<ExternalDatabaseConnection> offered =
        *model->databaseDiscovery().databaseOffer().automaticOffer;
    model->databaseDiscovery().setShowConnectDatabase(false);
    model->databaseDiscovery().finishDatabaseOffer();
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().automaticOffer);
    test::awaitWithin(model->databaseDiscovery().refreshDatabaseCandidates(true));
    EXPECT_FALSE(model->databaseDiscovery().databaseOffer().showConnectDatabase);
    EXPECT_TRUE(holdsPort(model->databaseAdoption().candidates(), server.port()));
    EXPECT_FALSE(holdsPort(model->databaseAdoption().automaticCandidates(), server.port()));

    QFile file(ExternalDatabaseAdoptionReceipt::storePath(DataRoot(root)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const nlohmann::json stored = nlohmann::json::parse(file.readAll().toStdString());
    std::set<std::string> expected;
    for (const ExternalDatabaseConnection &connection : offered) {
        expected.insert(ExternalDatabaseAdoptionStore::fingerprint(connection).toStdString());
    }
    EXPECT_EQ(stored.at("postponed").get<std::set<std::string>>(), expected);
}

TEST_F(AppModelDatabaseOffer, NeverOffersAServerOnAPortOfTheAppsOwnServices)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    ServiceInstance own =
        ServiceInstance::make(QUuid::createUuid(), u"Shop"_s, ServiceKind::mariaDB, server.port(), u"11.4"_s,
                              false, false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    StoredJson::write(DataRoot(root).servicesRegistry(), nlohmann::json::array({own}), 0644);
    makeModel();
    ASSERT_EQ(model->services().instances().size(), 1u);
    model->databaseDiscovery().setMainWindowReady(true);
    loadAndScan();
    EXPECT_FALSE(holdsPort(model->databaseAdoption().candidates(), server.port()));
    if (model->databaseDiscovery().databaseOffer().automaticOffer) {
        EXPECT_FALSE(holdsPort(*model->databaseDiscovery().databaseOffer().automaticOffer, server.port()));
    }
}

} // namespace
} // namespace kiv
