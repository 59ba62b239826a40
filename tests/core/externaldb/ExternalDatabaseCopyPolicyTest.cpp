#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"

#include <gtest/gtest.h>

#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString tooLarge =
    u"This database inventory is too large for an automatic copy. Use the vendor’s tools for this server."_s;
const QString countMessage = u"Select between 1 and 100 databases to copy."_s;
const QString versionMessage = u"The source did not report a supported database version."_s;
const QString engineMessage =
    u"The detected server engine differs from the selected connection. Correct the engine before copying."_s;
const QString accountMessage =
    u"A database account has a name that requires a manual vendor-tool copy. You can "
    u"still connect to this server directly."_s;

QString nameMessage(const QString &name)
{
    return u"The database ‘"_s + name +
           u"’ requires a manual vendor-tool copy. System databases and names containing connection syntax "
           u"are "
           u"not imported."_s;
}

QString roles(const QString &output, std::size_t maximum)
{
    QStringList names;
    const QString result = test::outcome([&] {
        for (const ExternalDatabaseCopyRole &role :
             ExternalDatabaseCopyPolicy::decodeLines<ExternalDatabaseCopyRole>(output, maximum)) {
            names << role.name;
        }
    });
    return result == u"ok"_s ? names.join(u',') : result;
}

QString repeated(const QString &line, int count)
{
    QString text;
    for (int index = 0; index < count; ++index) {
        text += line + u'\n';
    }
    return text;
}

TEST(ExternalDatabaseCopyPolicy, DecodesOneRecordPerLineUnderItsCap)
{
    const QString role = uR"({"name":"r","inherit":true})"_s;
    struct Case
    {
        const char *label;
        QString output;
        std::size_t maximum;
        QString expected;
    };
    const Case cases[] = {
        {"empty", u""_s, 0, u""_s},
        {"only line feeds", u"\n\n\n"_s, 0, u""_s},
        {"blank line between records",
         uR"({"name":"a","inherit":true})"_s + u"\n\n"_s + uR"({"name":"b","inherit":false})"_s, 2, u"a,b"_s},
        {"exactly the cap with a final line feed", repeated(role, 1000), 1000,
         QStringList(1000, u"r"_s).join(u',')},
        {"one over the cap is refused before decoding", repeated(role, 1000) + u"not json"_s, 1000, tooLarge},
        {"a line of spaces is decoded and fails", role + u"\n   \n"_s, 10, u"json error"_s},
        {"a record lacking a key", uR"({"name":"a"})"_s, 10, u"json error"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(roles(c.output, c.maximum), c.expected);
    }
}

TEST(ExternalDatabaseCopyPolicy, SelectionNeedsPlainNamesOutsideTheSystemDatabases)
{
    QStringList hundredAndOne;
    for (int index = 0; index <= 100; ++index) {
        hundredAndOne << u"db"_s + QString::number(index);
    }
    struct Case
    {
        const char *label;
        QStringList names;
        ServiceKind kind;
        QString expected;
    };
    const Case cases[] = {
        {"none", {}, ServiceKind::postgresql, countMessage},
        {"101 names", hundredAndOne, ServiceKind::mysql, countMessage},
        {"a name twice", {u"a"_s, u"a"_s}, ServiceKind::mysql, countMessage},
        {"count before names", hundredAndOne + QStringList{u"bad name"_s}, ServiceKind::mysql, countMessage},
        {"sorted by code point", {u"b"_s, u"a"_s, u"C"_s}, ServiceKind::mysql, u"C,a,b"_s},
        {"system name in any case", {u"shop"_s, u"Mysql"_s}, ServiceKind::mysql, nameMessage(u"Mysql"_s)},
        {"template1 on PostgreSQL", {u"template1"_s}, ServiceKind::postgresql, nameMessage(u"template1"_s)},
        {"postgres may be copied", {u"postgres"_s}, ServiceKind::postgresql, u"postgres"_s},
        {"sys on PostgreSQL", {u"sys"_s}, ServiceKind::postgresql, u"sys"_s},
        {"sys on MariaDB", {u"sys"_s}, ServiceKind::mariaDB, nameMessage(u"sys"_s)},
        {"63 characters", {QString(63, u'a')}, ServiceKind::mysql, QString(63, u'a')},
        {"64 characters", {QString(64, u'a')}, ServiceKind::mysql, nameMessage(QString(64, u'a'))},
        {"leading digit", {u"1shop"_s}, ServiceKind::mysql, nameMessage(u"1shop"_s)},
        {"space", {u"my shop"_s}, ServiceKind::mysql, nameMessage(u"my shop"_s)},
        {"dot", {u"my.shop"_s}, ServiceKind::mysql, nameMessage(u"my.shop"_s)},
        {"quote", {u"shop'"_s}, ServiceKind::mysql, nameMessage(u"shop'"_s)},
        {"semicolon", {u"shop;"_s}, ServiceKind::postgresql, nameMessage(u"shop;"_s)},
        {"line feed at the end", {u"shop\n"_s}, ServiceKind::postgresql, nameMessage(u"shop\n"_s)},
        {"hyphen and dollar", {u"_my-shop$2"_s}, ServiceKind::mysql, u"_my-shop$2"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QString result;
        const QString outcome = test::outcome(
            [&] { result = ExternalDatabaseCopyPolicy::validateDatabases(c.names, c.kind).join(u','); });
        EXPECT_EQ(outcome == u"ok"_s ? result : outcome, c.expected);
    }
}

TEST(ExternalDatabaseCopyPolicy, VersionLineMustMatchTheEngineAndAManagedChoice)
{
    const auto cannotCopy = [](const QString &title, const QString &line) {
        return u"KIV cannot copy "_s + title + u' ' + line +
               u" yet. Use this existing server directly, or migrate with the database vendor’s tools."_s;
    };
    struct Case
    {
        QString version;
        ServiceKind kind;
        QString expected;
    };
    const Case cases[] = {
        {u"8.0.36-0ubuntu0.22.04.1 (Ubuntu 1.2.3)"_s, ServiceKind::mysql, u"8.0"_s},
        {u"5.7.44"_s, ServiceKind::mysql, cannotCopy(u"MySQL"_s, u"5.7"_s)},
        {u"11.4.2-MariaDB"_s, ServiceKind::mysql, engineMessage},
        {u"11.4.2-MariaDB-log"_s, ServiceKind::mariaDB, u"11.4"_s},
        {u"10.11.6"_s, ServiceKind::mariaDB, u"10.11"_s},
        {u"10.11.6-log"_s, ServiceKind::mariaDB, engineMessage},
        {u"8.0.36"_s, ServiceKind::mariaDB, cannotCopy(u"MariaDB"_s, u"8.0"_s)},
        {u"PostgreSQL 16.4 (Debian 16.4-1.pgdg120+1) on x86_64"_s, ServiceKind::postgresql, u"16"_s},
        {u"16.4 (Homebrew)"_s, ServiceKind::postgresql, u"16"_s},
        {u"9.6.24"_s, ServiceKind::postgresql, cannotCopy(u"PostgreSQL"_s, u"9"_s)},
        {u"16"_s, ServiceKind::postgresql, versionMessage},
        {u"16"_s, ServiceKind::mysql, versionMessage},
        {u"16"_s, ServiceKind::mariaDB, versionMessage},
        {u"16"_s, ServiceKind::redis, u"Copying is available for MySQL, MariaDB, and PostgreSQL."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version.toStdString());
        QString result;
        const QString outcome =
            test::outcome([&] { result = ExternalDatabaseCopyPolicy::compatibilityLine(c.version, c.kind); });
        EXPECT_EQ(outcome == u"ok"_s ? result : outcome, c.expected);
    }
    EXPECT_EQ(ExternalDatabaseCopyPolicy::numericVersion(u"10.11.6-MariaDB-1:10.11.6+maria~deb12-log"_s),
              u"10.11.6"_s);
}

TEST(ExternalDatabaseCopyPolicy, AccountNamesStayWithinThePlainCharacters)
{
    struct Case
    {
        QString user;
        QString host;
        bool accepted;
    };
    const Case cases[] = {
        {u"shop_app"_s, u"%"_s, true},
        {u"shop_app"_s, u"192.168.%"_s, true},
        {u"shop_app"_s, u"::1"_s, true},
        {QString(80, u'u'), u"localhost"_s, true},
        {QString(81, u'u'), u"localhost"_s, false},
        {u"sh'op"_s, u"%"_s, false},
        {u"sh op"_s, u"%"_s, false},
        {u"sh@op"_s, u"%"_s, false},
        {u""_s, u"localhost"_s, false},
        {u"shop"_s, u""_s, false},
        {u"shop"_s, u"local'host"_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.user + u'@' + c.host).toStdString());
        const QString outcome = test::outcome([&] {
            ExternalDatabaseCopyPolicy::validateAccount({c.user, c.host});
        });
        EXPECT_EQ(outcome, c.accepted ? u"ok"_s : accountMessage);
    }
}

TEST(ExternalDatabaseCopyPolicy, AcceptedNamesAreExactAndCaseSensitive)
{
    EXPECT_TRUE(ExternalDatabaseCopyPolicy::postgresBundledExtensions().contains(u"uuid-ossp"_s));
    EXPECT_FALSE(ExternalDatabaseCopyPolicy::postgresBundledExtensions().contains(u"postgis"_s));
    for (const ServiceKind kind : {ServiceKind::mysql, ServiceKind::mariaDB}) {
        const std::set<QString> &privileges = ExternalDatabaseCopyPolicy::mysqlPrivileges(kind);
        EXPECT_TRUE(privileges.contains(u"CREATE TEMPORARY TABLES"_s));
        EXPECT_FALSE(privileges.contains(u"select"_s));
        EXPECT_FALSE(privileges.contains(u"SUPER"_s));
        EXPECT_FALSE(privileges.contains(u"GRANT OPTION"_s));
        // Only MariaDB has these, and its ALL on a database holds them.
        EXPECT_EQ(privileges.contains(u"DELETE HISTORY"_s), kind == ServiceKind::mariaDB);
        EXPECT_EQ(privileges.contains(u"SHOW CREATE ROUTINE"_s), kind == ServiceKind::mariaDB);
    }
}

} // namespace
} // namespace kiv
