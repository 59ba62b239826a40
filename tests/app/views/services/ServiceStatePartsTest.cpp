// The words the services pages show for an instance's state, and the key that decides when the
// detail reads an instance's files again: it changes with what those files hold, never with the
// state of another instance.
#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/views/services/ServicePresentation.h"
#include "app/views/services/ServiceReadKey.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServicePresentation, EachStatusNamesItsButtonAndBadge)
{
    test::ModelInHome home;
    ServiceManager &services = home->services();
    const ServiceInstance cache =
        services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);

    struct Case
    {
        ServiceStatus status;
        QString runLabel;
        bool stops;
        QString badge;
    };
    const Case cases[] = {
        {ServiceStatus::stopped(), u"Start"_s, false, u"Stopped"_s},
        {ServiceStatus::starting(), u"Cancel"_s, true, u"Starting"_s},
        {ServiceStatus::running(), u"Stop"_s, true, u"Running"_s},
        {ServiceStatus::failed(u"The port is taken."_s), u"Start"_s, false, u"Needs attention"_s},
    };
    for (const Case &state : cases) {
        ServiceManagerTestAccess::setStatus(services, cache.id, state.status);
        EXPECT_EQ(ServicePresentation::runLabel(services, cache), state.runLabel)
            << state.badge.toStdString();
        EXPECT_EQ(ServicePresentation::runStops(services, cache), state.stops) << state.badge.toStdString();
        EXPECT_EQ(ServicePresentation::badgeLabel(services, cache), state.badge);
        EXPECT_TRUE(ServicePresentation::canRun(services, cache)) << state.badge.toStdString();
    }
    ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::stopped());
}

TEST(ServiceReadKey, ChangesWithTheInstancesOwnStateOnly)
{
    test::ModelInHome home;
    ServiceManager &services = home->services();
    const ServiceInstance cache =
        services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    const ServiceInstance queue =
        services.create(ServiceKind::redis, u"queue"_s, 16380, u"Default"_s, false, u"kiv"_s);

    EXPECT_FALSE(ServiceReadKey::of(services, QUuid::createUuid()).instance.has_value())
        << "an instance gone from the registry has nothing to read";
    const ServiceReadKey first = ServiceReadKey::of(services, cache.id);
    ASSERT_TRUE(first.instance.has_value());
    EXPECT_EQ(first.instance->name, u"cache"_s);
    EXPECT_EQ(ServiceReadKey::of(services, cache.id), first);

    ServiceManagerTestAccess::setStatus(services, queue.id, ServiceStatus::running());
    EXPECT_EQ(ServiceReadKey::of(services, cache.id), first) << "another instance started";

    ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::running());
    const ServiceReadKey running = ServiceReadKey::of(services, cache.id);
    EXPECT_NE(running, first) << "a start writes the instance's log";

    ServiceManagerTestAccess::setRuntimeMigration(services, queue.id,
                                                  ServiceRuntimeMigrationState::preparing(u"Copying"_s));
    EXPECT_EQ(ServiceReadKey::of(services, cache.id), running) << "another instance is upgraded";
    ServiceManagerTestAccess::setRuntimeMigration(services, cache.id,
                                                  ServiceRuntimeMigrationState::preparing(u"Copying"_s));
    const ServiceReadKey migrating = ServiceReadKey::of(services, cache.id);
    EXPECT_NE(migrating, running) << "an upgrade rewrites the runtime records";

    ServiceManagerTestAccess::setBusy(services, true, u"Installing Redis"_s, std::nullopt);
    EXPECT_TRUE(ServiceReadKey::of(services, cache.id).installing);
    EXPECT_NE(ServiceReadKey::of(services, cache.id), migrating) << "an installation brings engine programs";
    ServiceManagerTestAccess::setBusy(services, false, {}, std::nullopt);
    ServiceManagerTestAccess::setRuntimeMigration(services, cache.id, std::nullopt);
    ServiceManagerTestAccess::setRuntimeMigration(services, queue.id, std::nullopt);
    ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::stopped());
    ServiceManagerTestAccess::setStatus(services, queue.id, ServiceStatus::stopped());
}

} // namespace
} // namespace kiv
