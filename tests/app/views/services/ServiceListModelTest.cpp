// The services list's rows: sections only while they have rows, the kind and port under each
// name, the run button's label by state, and the update indicator's help text.
#include "app/views/services/ServiceListModel.h"

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/views/services/ServicePresentation.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceListModel, RowsFollowTheRegistryAndEachStateNamesItsRunButton)
{
    test::ModelInHome home;
    home.load();
    ServiceManager &services = home->services();
    ServiceListModel list(services, home->externalDatabases());
    EXPECT_EQ(list.rowCount(), 0) << "no section without rows";

    const ServiceInstance cache =
        services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    ASSERT_EQ(list.rowCount(), 1);
    const QModelIndex section = list.index(0, 0);
    EXPECT_EQ(section.data().toString(), u"Managed by KIV"_s);
    const QModelIndex row = list.index(0, 0, section);
    EXPECT_EQ(row.data().toString(), u"cache"_s);
    EXPECT_EQ(row.data(ServiceListModel::detailRole).toString(), u"Redis · 16379"_s);
    EXPECT_EQ(row.data(ServiceListModel::updateRole).toString(), QString());
    EXPECT_EQ(list.indexOf(cache.id), row);

    struct Case
    {
        ServiceStatus status;
        QString label;
    };
    const Case cases[] = {
        {ServiceStatus::stopped(), u"Start"_s},
        {ServiceStatus::starting(), u"Cancel"_s},
        {ServiceStatus::running(), u"Stop"_s},
        {ServiceStatus::failed(u"The port is taken."_s), u"Start"_s},
    };
    for (const Case &state : cases) {
        ServiceManagerTestAccess::setStatus(services, cache.id, state.status);
        const QModelIndex run = list.index(0, ServiceListModel::runColumn, section);
        EXPECT_EQ(run.data(ServiceListModel::runLabelRole).toString(), state.label)
            << state.status.title().toStdString();
        EXPECT_TRUE(run.data(ServiceListModel::runEnabledRole).toBool());
    }
    ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::stopped());

    // The update indicator's help text: another build of the same version, or a newer version.
    EXPECT_EQ(ServicePresentation::updateHelp({u"7.2.4"_s, u"7.2.4"_s, u"redis-7.2.4-2"_s}),
              u"A runtime build update is available"_s);
    EXPECT_EQ(ServicePresentation::updateHelp({u"7.2.4"_s, u"7.2.5"_s, u"redis-7.2.5-1"_s}),
              u"7.2.5 is available"_s);
    // The row carries the indicator's help and accessibility label, only with an update.
    EXPECT_FALSE(row.data(Qt::ToolTipRole).isValid());
    EXPECT_FALSE(row.data(Qt::AccessibleDescriptionRole).isValid());
    ServiceManagerTestAccess::setRuntimeUpdate(services, cache.id,
                                               {u"7.2.4"_s, u"7.2.5"_s, u"redis-7.2.5-1"_s});
    EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), u"7.2.5 is available"_s);
    EXPECT_EQ(row.data(Qt::AccessibleDescriptionRole).toString(), u"Update available for cache"_s);

    syncWait(services.remove(cache, true));
    EXPECT_EQ(list.rowCount(), 0);
}

} // namespace
} // namespace kiv
