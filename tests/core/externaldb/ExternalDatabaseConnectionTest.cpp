#include "core/externaldb/connections/ExternalDatabaseConnection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ExternalDatabaseConnection mysql()
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Shop"_s, ServiceKind::mysql,
                                            u"127.0.0.1"_s, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, u"Local"_s);
}

TEST(ExternalDatabaseConnection, TakesTheEngineDefaultsForOmittedFields)
{
    const ExternalDatabaseConnection mariadb = mysql();
    EXPECT_EQ(mariadb.port, 3306);
    EXPECT_EQ(mariadb.username, u"root"_s);
    EXPECT_EQ(mariadb.database, QString());
    const ExternalDatabaseConnection postgres =
        ExternalDatabaseConnection::make(QUuid::createUuid(), u"PG"_s, ServiceKind::postgresql, u"::1"_s,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, u"Local"_s);
    EXPECT_EQ(postgres.port, 5432);
    EXPECT_EQ(postgres.username, currentLoginName());
    EXPECT_EQ(postgres.database, u"postgres"_s);
    EXPECT_EQ(postgres.endpoint(), u"[::1]:5432"_s);
}

TEST(ExternalDatabaseConnection, ValidatesEachRuleInOrder)
{
    using Change = std::function<void(ExternalDatabaseConnection &)>;
    const QString nameMessage = u"Enter a name for this connection."_s;
    const QString hostMessage = u"Existing database connections must use localhost, 127.0.0.1, or ::1."_s;
    const QString portMessage = u"Enter a port between 1 and 65535."_s;
    const QString userMessage = u"Enter a valid database username."_s;
    const QString databaseMessage = u"Enter a database name, without connection options or a URL."_s;
    struct Case
    {
        const char *label;
        Change change;
        QString outcome;
    };
    const Case cases[] = {
        {"kind before name",
         [](auto &c) {
             c.kind = ServiceKind::redis;
             c.name.clear();
         },
         u"Choose MySQL, MariaDB, or PostgreSQL."_s},
        {"blank name", [](auto &c) { c.name = u" \n "_s; }, nameMessage},
        {"spaces kept", [](auto &c) { c.name = u" Shop "_s; }, u"ok"_s},
        {"200 bytes", [](auto &c) { c.name = QString(100, QChar(0xe9)); }, u"ok"_s},
        {"201 bytes", [](auto &c) { c.name = QString(100, QChar(0xe9)) + u'a'; }, nameMessage},
        {"tab in name", [](auto &c) { c.name = u"a\tb"_s; }, nameMessage},
        {"format character", [](auto &c) { c.username = u"ro\u200bot"_s; }, userMessage},
        {"upper-case host", [](auto &c) { c.host = u"LOCALHOST"_s; }, hostMessage},
        {"other loopback", [](auto &c) { c.host = u"127.0.0.2"_s; }, hostMessage},
        {"padded host", [](auto &c) { c.host = u" 127.0.0.1"_s; }, hostMessage},
        {"port 0", [](auto &c) { c.port = 0; }, portMessage},
        {"port 65536", [](auto &c) { c.port = 65536; }, portMessage},
        {"port 65535", [](auto &c) { c.port = 65535; }, u"ok"_s},
        {"128-byte user", [](auto &c) { c.username = QString(128, u'u'); }, u"ok"_s},
        {"129-byte user", [](auto &c) { c.username = QString(129, u'u'); }, userMessage},
        {"option as database", [](auto &c) { c.database = u"--init-command"_s; }, databaseMessage},
        {"key-value database", [](auto &c) { c.database = u"sslmode=disable"_s; }, databaseMessage},
        {"URL database", [](auto &c) { c.database = u"postgres://x/y"_s; }, databaseMessage},
        {"257-byte database", [](auto &c) { c.database = QString(257, u'd'); }, databaseMessage},
        {"spaced database", [](auto &c) { c.database = u"my shop café"_s; }, u"ok"_s},
        {"empty PostgreSQL database", [](auto &c) { c.kind = ServiceKind::postgresql; }, databaseMessage},
        {"empty socket", [](auto &c) { c.socketPath = QString(); },
         u"Choose an absolute MySQL socket path."_s},
        {"relative PostgreSQL socket",
         [](auto &c) {
             c.kind = ServiceKind::postgresql;
             c.database = u"x"_s;
             c.socketPath = u"tmp"_s;
         },
         u"Choose an absolute PostgreSQL socket directory."_s},
        {"PostgreSQL comma",
         [](auto &c) {
             c.kind = ServiceKind::postgresql;
             c.database = u"x"_s;
             c.socketPath = u"/tmp/a,b"_s;
         },
         u"PostgreSQL socket directories cannot contain commas."_s},
        {"MySQL comma", [](auto &c) { c.socketPath = u"/tmp/a,b"_s; }, u"ok"_s},
        {"1024-byte socket", [](auto &c) { c.socketPath = u'/' + QString(1023, u's'); }, u"ok"_s},
        {"1025-byte socket", [](auto &c) { c.socketPath = u'/' + QString(1024, u's'); },
         u"Choose an absolute MySQL socket path."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ExternalDatabaseConnection connection = mysql();
        c.change(connection);
        EXPECT_EQ(test::outcome([&] { connection.validate(); }), c.outcome);
    }
}

TEST(ExternalDatabaseConnection, ShowsItsEndpoint)
{
    ExternalDatabaseConnection connection = mysql();
    connection.host = u"localhost"_s;
    EXPECT_EQ(connection.endpoint(), u"localhost:3306"_s);
    connection.socketPath = QString();
    EXPECT_EQ(connection.endpoint(), u"localhost:3306"_s);
    connection.socketPath = u"/tmp/mysql.sock"_s;
    EXPECT_EQ(connection.endpoint(), u"/tmp/mysql.sock"_s);
}

TEST(ExternalDatabaseConnection, RoundTripsThroughJsonLeavingAbsentKeysOut)
{
    ExternalDatabaseConnection connection = mysql();
    connection.versionHint = u"10.11"_s;
    connection.recoverySource =
        ExternalDatabaseRecoverySource{u"/var/lib/mysql"_s, u"/usr/sbin/mariadbd"_s, {}};
    const nlohmann::json json = connection;
    EXPECT_FALSE(json.contains("socketPath"));
    EXPECT_FALSE(json["recoverySource"].contains("snapshotFingerprint"));
    EXPECT_EQ(json["id"].get<std::string>(),
              connection.id.toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_EQ(json.get<ExternalDatabaseConnection>(), connection);

    nlohmann::json withNull = json;
    withNull["socketPath"] = nullptr;
    EXPECT_EQ(withNull.get<ExternalDatabaseConnection>().socketPath, std::nullopt);
    nlohmann::json withoutDatabase = json;
    withoutDatabase.erase("database");
    EXPECT_THROW(withoutDatabase.get<ExternalDatabaseConnection>(), std::exception);

    ExternalDatabaseConnection renamed = connection;
    renamed.owner = u"Other"_s;
    EXPECT_NE(renamed, connection);
}

} // namespace
} // namespace kiv
