#include "app/support/DatabaseOfferFixture.h"

#include <algorithm>
#include <chrono>

#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

using namespace std::chrono_literals;

bool holdsPort(const std::vector<ExternalDatabaseConnection> &connections, int port)
{
    return std::any_of(
        connections.begin(), connections.end(),
        [port](const ExternalDatabaseConnection &connection) { return connection.port == port; });
}

void DatabaseOfferFixture::TearDown()
{
    if (model) {
        awaitWithin(model->shutDown());
    }
}

void DatabaseOfferFixture::makeModel()
{
    model = std::make_unique<AppModel>(AppModel::Settings{
        .root = DataRoot(root),
        .sources = PackageSources::fromBuildSettings(),
        .commandLineTool = {},
        .isDefaultRoot = true,
        .hasCustomHome = false,
        .routing = helper.context(DataRoot(root)),
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
}

void DatabaseOfferFixture::loadAndScan()
{
    awaitWithin(model->refresh());
    ASSERT_TRUE(model->didLoad());
    ASSERT_TRUE(waitUntil([this] { return !model->databaseAdoption().isScanning(); }, 60s));
}

} // namespace kiv::test
