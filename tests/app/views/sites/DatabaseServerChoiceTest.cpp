// The database servers a new phpMyAdmin site is offered: KIV's MySQL and MariaDB services, then
// saved loopback connections to such servers over TCP, each endpoint once, titled for the picker.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "ModelInHome.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(DatabaseServerChoice, ListsTheMySQLFamilyServicesThenEachOtherLoopbackServerOnce)
{
    test::ModelInHome home;
    ServiceManager &services = home->services();
    services.create(ServiceKind::redis, u"cache"_s, 16379, u"Default"_s, false, u"kiv"_s);
    services.create(ServiceKind::mysql, u"Main"_s, 13306, u"Default"_s, false, u"kiv"_s);
    services.create(ServiceKind::postgresql, u"maps"_s, 15432, u"Default"_s, false, u"kiv"_s);
    services.create(ServiceKind::mariaDB, u"Legacy"_s, 13307, u"Default"_s, false, u"kiv"_s);
    const auto connection = [](const QString &name, ServiceKind kind, const QString &host, int port,
                               std::optional<QString> socket = std::nullopt) {
        return ExternalDatabaseConnection::make(QUuid::createUuid(), name, kind, host, port,
                                                std::move(socket), u"root"_s, std::nullopt, u"Other"_s);
    };
    ExternalDatabaseManager &saved = home->externalDatabases();
    const ExternalDatabaseConnection other =
        connection(u"Other tool"_s, ServiceKind::mysql, u"localhost"_s, 3306);
    const ExternalDatabaseConnection ipv6 = connection(u"Six"_s, ServiceKind::mariaDB, u"::1"_s, 3307);
    for (const ExternalDatabaseConnection &kept :
         {other, ipv6,
          // Left out: the same endpoint as a service, a socket, another engine (a server on another
          // machine cannot be saved at all).
          connection(u"Main again"_s, ServiceKind::mysql, u"127.0.0.1"_s, 13306),
          connection(u"Socket"_s, ServiceKind::mysql, u"localhost"_s, 3306, u"/run/mysqld/mysqld.sock"_s),
          connection(u"Postgres"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5432)}) {
        QCoro::waitFor(saved.save(kept, std::nullopt, false));
    }

    QStringList titles;
    QStringList ids;
    for (const DatabaseServerChoice &choice : DatabaseServerChoice::list(services, saved)) {
        titles << choice.title();
        ids << choice.id;
    }
    EXPECT_EQ(titles, (QStringList{u"Main · 127.0.0.1:13306"_s, u"Legacy · 127.0.0.1:13307"_s,
                                   u"Other tool · 127.0.0.1:3306"_s, u"Six · [::1]:3307"_s}));
    ASSERT_EQ(ids.size(), 4);
    EXPECT_EQ(ids[2], other.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(ids[3], ipv6.id.toString(QUuid::WithoutBraces).toUpper());
}

} // namespace
} // namespace kiv
