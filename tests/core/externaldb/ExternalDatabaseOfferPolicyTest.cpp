#include "core/externaldb/adoption/ExternalDatabaseOfferPolicy.h"

#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A stopped installation's data folder holding `folders`.
QString dataWith(const QTemporaryDir &root, const QString &name, const QStringList &folders)
{
    const QString data = root.filePath(name);
    for (const QString &folder : folders) {
        QDir().mkpath(data + u'/' + folder);
    }
    QDir().mkpath(data);
    return data;
}

ExternalDatabaseConnection candidate(ServiceKind kind, int port, std::optional<QString> data)
{
    std::optional<ExternalDatabaseRecoverySource> source;
    if (data) {
        source = ExternalDatabaseRecoverySource{*data, u"/usr/sbin/mariadbd"_s, std::nullopt};
    }
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Local"_s, kind, u"127.0.0.1"_s, port,
                                            std::nullopt, std::nullopt, std::nullopt, u"Debian"_s,
                                            std::nullopt, source);
}

/// Debian's packages install a server and its empty data folder: such a server is offered only
/// once it runs or holds a database of the user's.
TEST(ExternalDatabaseOfferPolicy, OffersServersThatRunOrHoldTheUsersDatabases)
{
    QTemporaryDir root;
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int stoppedPort = closed.serverPort();
    closed.close();
    struct Case
    {
        const char *label;
        ServiceKind kind;
        int port;
        std::optional<QString> data;
        bool offered;
    };
    const Case cases[] = {
        {"fresh MariaDB package", ServiceKind::mariaDB, stoppedPort,
         dataWith(root, u"mariadb-empty"_s,
                  {u"mysql"_s, u"performance_schema"_s, u"sys"_s, u"#innodb_temp"_s}),
         false},
        {"MariaDB holding a database", ServiceKind::mariaDB, stoppedPort,
         dataWith(root, u"mariadb-shop"_s, {u"mysql"_s, u"sys"_s, u"shop"_s}), true},
        {"fresh PostgreSQL cluster", ServiceKind::postgresql, stoppedPort,
         dataWith(root, u"postgres-empty"_s, {u"base/1"_s, u"base/4"_s, u"base/5"_s, u"global"_s}), false},
        {"PostgreSQL holding a database", ServiceKind::postgresql, stoppedPort,
         dataWith(root, u"postgres-shop"_s, {u"base/1"_s, u"base/4"_s, u"base/5"_s, u"base/16384"_s}), true},
        {"unreadable data folder", ServiceKind::mysql, stoppedPort, root.filePath(u"missing"_s), false},
        {"running server, empty data", ServiceKind::mariaDB, static_cast<int>(listening.serverPort()),
         dataWith(root, u"mariadb-running"_s, {u"mysql"_s}), true},
        {"running server found by its process", ServiceKind::mysql, static_cast<int>(listening.serverPort()),
         std::nullopt, true},
        {"stopped server without data to read", ServiceKind::mysql, stoppedPort, std::nullopt, false},
    };
    std::vector<ExternalDatabaseConnection> all;
    std::vector<QString> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ExternalDatabaseConnection found = candidate(c.kind, c.port, c.data);
        EXPECT_EQ(ExternalDatabaseOfferPolicy::isWorthOffering(found), c.offered);
        all.push_back(found);
        if (c.offered) {
            expected.push_back(found.id.toString());
        }
    }
    std::vector<QString> offered;
    for (const ExternalDatabaseConnection &found : ExternalDatabaseOfferPolicy::worthOffering(all)) {
        offered.push_back(found.id.toString());
    }
    EXPECT_EQ(offered, expected);
}

} // namespace
} // namespace kiv
