#include "core/services/registry/ServiceRuntimeUpdater.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {

namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

/// Instances bound to the Redis package of a loopback catalogue, which may offer a newer build.
class RuntimeUpdateChecks : public testing::Test
{
protected:
    RuntimeUpdateChecks()
        : m_origin(m_served.path())
        , m_engines(m_dataRoot.path(),
                    PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                           .publicKey = m_key.publicKey()},
                    m_origin.sessionConfiguration())
        , m_manager(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                            .engines = &m_engines,
                                            .ports = test::servicePortsOfItsOwn()})
    {
        serve({&m_redis});
    }
    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
    }
    int catalogueFetches() const { return m_origin.requestCount(u"/services-manifest.json"_s); }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    const Fixture::EnginePackage &m_redis = Fixture::redis();
    PackagedServiceEngines m_engines;
    ServiceManager m_manager;
};

TEST_F(RuntimeUpdateChecks, OffersANewerBuildAtMostEverySixHoursUnlessForced)
{
    const ServiceInstance redis =
        syncWait(m_manager.add(ServiceKind::redis, u"Cache"_s, std::nullopt, u"Default"_s, false));
    EXPECT_EQ(m_manager.availableVersions(ServiceKind::redis), versions(ServiceKind::redis));
    const Fixture::EnginePackage newer =
        Fixture::renamed(m_redis, u"redis-newer"_s, m_redis.package.compatibilityLine + u".99"_s);
    serve({&m_redis, &newer});

    const int before = catalogueFetches();
    test::awaitWithin(m_manager.checkForRuntimeUpdates(false));
    EXPECT_EQ(catalogueFetches(), before + 1);
    EXPECT_EQ(m_manager.runtimeUpdates().at(redis.id),
              (ServiceRuntimeUpdate{m_redis.package.version, newer.package.version, newer.package.id}));
    EXPECT_EQ(m_manager.availableVersions(ServiceKind::redis),
              (QStringList{u"Default"_s, m_redis.package.compatibilityLine}));
    const ServiceRuntimeUpdateStatus status = m_manager.runtimeUpdateStatus(redis);
    EXPECT_TRUE(status.canRun());
    EXPECT_EQ(status.currentVersion, m_redis.package.version);

    struct Case
    {
        const char *label;
        qint64 secondsAgo;
        bool force;
        bool fetches;
    };
    const Case cases[] = {
        {"5 h 59 min", 6 * 3600 - 60, false, false},
        {"6 h", 6 * 3600, false, true},
        {"forced", 0, true, true},
        {"clock set back", -60, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ServiceManagerTestAccess::setCheckedAt(m_manager,
                                               QDateTime::currentDateTimeUtc().addSecs(-c.secondsAgo));
        const int fetched = catalogueFetches();
        test::awaitWithin(m_manager.checkForRuntimeUpdates(c.force));
        EXPECT_EQ(catalogueFetches(), fetched + (c.fetches ? 1 : 0));
    }
}

TEST_F(RuntimeUpdateChecks, AnUnreadableBindingFailsTheCheckAndKeepsTheEarlierOffers)
{
    const ServiceInstance redis =
        syncWait(m_manager.add(ServiceKind::redis, u"Cache"_s, std::nullopt, u"Default"_s, false));
    const Fixture::EnginePackage newer =
        Fixture::renamed(m_redis, u"redis-newer"_s, m_redis.package.compatibilityLine + u".99"_s);
    serve({&m_redis, &newer});
    test::awaitWithin(m_manager.checkForRuntimeUpdates(true));
    ASSERT_TRUE(m_manager.runtimeUpdates().contains(redis.id));
    const std::optional<QDateTime> checked = m_manager.runtimeUpdatesCheckedAt();

    test::writeFile(m_manager.directory(redis) + u"/runtime.json"_s, "{not json", 0600);
    test::awaitWithin(m_manager.checkForRuntimeUpdates(true));
    EXPECT_TRUE(m_manager.runtimeUpdateCheckError().has_value());
    EXPECT_TRUE(m_manager.runtimeUpdates().contains(redis.id));
    EXPECT_EQ(m_manager.runtimeUpdatesCheckedAt(), checked);
    EXPECT_FALSE(m_manager.isCheckingRuntimeUpdates());
}

} // namespace
} // namespace kiv
