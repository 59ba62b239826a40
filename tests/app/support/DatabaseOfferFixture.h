#pragma once

#include <memory>
#include <vector>

#include <QString>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/KIVPaths.h"
#include "support/RoutingHelperStandIn.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

/// Whether one of `connections` is on `port`.
bool holdsPort(const std::vector<ExternalDatabaseConnection> &connections, int port);

/// The app's model on the default data root of a fake home, with a routing helper stand-in, for
/// the tests of the offer of database servers that other tools run; shut down when the test ends.
class DatabaseOfferFixture : public testing::Test
{
protected:
    void TearDown() override;

    void makeModel();
    /// The first refresh, which starts the background scan, and that scan's end.
    void loadAndScan();

    FakeHome home;
    RoutingHelperStandIn helper;
    QString root = KIVPaths::ensureDirectory(KIVPaths::root());
    std::unique_ptr<AppModel> model;
};

} // namespace kiv::test
