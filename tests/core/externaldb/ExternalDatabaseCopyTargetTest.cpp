#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A package folder whose client programs only record what they were given: arguments, the
/// connection environment and the statement, one call after the other in "calls.log".
class RecordingClients
{
public:
    explicit RecordingClients(ServiceKind kind)
    {
        const QString script =
            u"#!/bin/sh\n"
            u"dir=$(dirname \"$0\")\n"
            u"{ echo \"ARGS $*\"; echo \"ENV $PGUSER $PGDATABASE $PGOPTIONS $MYSQL_TEST_LOGIN_FILE\"; "
            u"cat; echo '---'; } >> \"$dir/calls.log\"\n"
            u"[ -f \"$dir/reply\" ] && cat \"$dir/reply\"\n"
            u"[ -f \"$dir/error\" ] && cat \"$dir/error\" >&2\n"
            u"exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n"_s;
        for (const QString &name : {u"psql"_s, u"mariadb"_s, u"mysql"_s}) {
            write(name, script.toUtf8());
            QFile::setPermissions(m_folder.filePath(name),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        write(u"server"_s, "");
        const ServiceInstance instance =
            ServiceInstance::make(QUuid::createUuid(), u"Copy"_s, kind, 5544, u"Default"_s, false, false,
                                  QDateTime::currentDateTimeUtc(), managedUsernameKiv, false);
        m_target.emplace(
            ExternalDatabaseCopyTarget{instance, m_folder.filePath(u"server"_s), DataRoot(m_root.path())});
    }

    const ExternalDatabaseCopyTarget &target() const { return *m_target; }
    void write(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    /// Each call's text, without the "---" that ends it.
    QStringList calls() const
    {
        QFile file(m_folder.filePath(u"calls.log"_s));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList result = QString::fromUtf8(file.readAll()).split(u"---\n"_s, Qt::SkipEmptyParts);
        for (QString &call : result) {
            call = call.trimmed();
        }
        return result;
    }
    /// The statements sent, one per call.
    QStringList statements() const
    {
        QStringList result;
        for (const QString &call : calls()) {
            result << call.section(u'\n', 2);
        }
        return result;
    }

private:
    test::TemporaryDataRoot m_root;
    QTemporaryDir m_folder;
    std::optional<ExternalDatabaseCopyTarget> m_target;
};

template <typename T> QString outcomeOf(QCoro::Task<T> task)
{
    return test::outcome([&] { test::awaitWithin(std::move(task)); });
}

TEST(ExternalDatabaseCopyTarget, PostgresStatementsSignInAsTheSuperuserOverThePrivateSocket)
{
    RecordingClients clients(ServiceKind::postgresql);
    clients.write(u"reply"_s, " 7 \n");
    const ExternalDatabaseCopyTarget &target = clients.target();
    EXPECT_EQ(test::awaitWithin(target.query(u"SELECT 7"_s)), u"7"_s);
    test::awaitWithin(target.query(u"SELECT COUNT(*) FROM \"public\".\"orders\""_s, u"shop"_s));
    test::awaitWithin(target.query(u"select count(*) from t"_s));
    const QStringList calls = clients.calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0], u"ARGS -X --no-password -t -A -v ON_ERROR_STOP=1\n"
                        u"ENV kiv_admin postgres -c statement_timeout=120000 -c lock_timeout=10000 \n"
                        u"SELECT 7;"_s);
    // Only the exact counting prefix lifts the statement limit.
    EXPECT_TRUE(calls[1].contains(u"ENV kiv_admin shop -c statement_timeout=0 -c lock_timeout=10000"_s));
    EXPECT_TRUE(calls[2].contains(u"statement_timeout=120000"_s));
    EXPECT_EQ(target.pgEnvironment().at(u"PGHOST"_s), ServiceLaunch::socketDirectory(target.instance));
    // An empty file of the user's own: /dev/null would make psql warn before every refusal.
    EXPECT_EQ(target.pgEnvironment().at(u"PGPASSFILE"_s), ServiceLaunch::emptyPasswordFile());
}

TEST(ExternalDatabaseCopyTarget, MySqlStatementsUseTheInstanceLoginAndIgnoreTheDatabase)
{
    RecordingClients clients(ServiceKind::mariaDB);
    test::awaitWithin(clients.target().query(u"SELECT 1"_s, u"shop"_s));
    const QStringList calls = clients.calls();
    ASSERT_EQ(calls.size(), 1);
    const QString expected =
        u"ARGS --no-defaults --user=root --skip-password --protocol=TCP --host=127.0.0.1 --port=5544 "
        u"--binary-mode --local-infile=0 --batch --raw --skip-column-names\n"
        u"ENV    /dev/null\nSELECT 1;"_s;
    EXPECT_EQ(calls[0].toStdString(), expected.toStdString());
}

TEST(ExternalDatabaseCopyTarget, StatementInputStopsAtEightKilobytes)
{
    RecordingClients clients(ServiceKind::postgresql);
    const QString fits = u"SELECT "_s + QString(8'190 - 7, u'1');
    EXPECT_EQ(outcomeOf(clients.target().query(fits)), u"ok"_s);
    EXPECT_EQ(outcomeOf(clients.target().query(fits + u'1')), u"Command input exceeds the 8 KB limit."_s);
    EXPECT_EQ(clients.calls().size(), 1);
}

TEST(ExternalDatabaseCopyTarget, FailuresShowTheStatusAndCodeWithTheServersErrorLinesAsDetails)
{
    struct Case
    {
        const char *label;
        ServiceKind kind;
        QByteArray error;
        QString expected;
    };
    const Case cases[] = {
        {"mysql error line", ServiceKind::mariaDB,
         "warning first\nERROR 1045 (28000) at line 1: Access denied for user 'secret'@'x'\n",
         u"The database could not complete the requested operation (status 3, database code 1045, SQLSTATE "
         u"28000). The original installation is unchanged.\nERROR 1045 (28000) at line 1: Access denied for "
         u"user 'secret'@'x'"_s},
        {"no error line", ServiceKind::mysql, "something secret went wrong\n",
         u"The database could not complete the requested operation (status 3). The original installation is "
         u"unchanged."_s},
        {"postgres error text", ServiceKind::postgresql,
         "WARNING:  a notice\npsql:<stdin>:1: ERROR:  relation \"secret\" does not exist\nLINE 1: SELECT\n"
         "HINT:  Check the name.\n",
         u"The database could not complete the requested operation (status 3). The original installation is "
         u"unchanged.\nERROR:  relation \"secret\" does not exist\nHINT:  Check the name."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RecordingClients clients(c.kind);
        clients.write(u"status"_s, "3");
        clients.write(u"error"_s, c.error);
        EXPECT_EQ(outcomeOf(clients.target().query(u"SELECT 1"_s)), c.expected);
    }
}

TEST(ExternalDatabaseCopyTarget, MissingClientIsNamed)
{
    ExternalDatabaseCopyTarget target{ServiceInstance{}, u"/nonexistent/bin/postgres"_s,
                                      DataRoot(u"/nonexistent"_s)};
    target.instance.kind = ServiceKind::postgresql;
    EXPECT_EQ(test::outcome([&] { target.tool(u"pg_restore"_s); }),
              u"The installed database package is missing pg_restore."_s);
}

ExternalDatabaseCopyMetadata sourceMetadata()
{
    ExternalDatabaseCopyMetadata metadata;
    metadata.extensions = {{u"shop"_s, u"pg_trgm"_s, u"1.6'"_s}};
    metadata.roles = {{u"we\"ird"_s, true}, {u"reader"_s, false}};
    metadata.memberships = {{u"reader"_s, u"we\"ird"_s, true}};
    metadata.accounts = {{u"shop"_s, u"%"_s}};
    metadata.grants = {{u"'shop'@'%'"_s, u"shop"_s, std::nullopt, std::nullopt, u"SELECT"_s, false},
                       {u"'shop'@'%'"_s, u"sh`op"_s, u"orders"_s, u"total"_s, u"UPDATE"_s, true}};
    return metadata;
}

TEST(ExternalDatabaseCopyTarget, PreparationChecksExtensionsAndCreatesRolesThatCannotSignIn)
{
    RecordingClients clients(ServiceKind::postgresql);
    clients.write(u"reply"_s, "1\n");
    test::awaitWithin(clients.target().prepare(sourceMetadata(), false));
    EXPECT_EQ(clients.statements(),
              (QStringList{u"SELECT count(*) FROM pg_available_extension_versions WHERE name='pg_trgm' AND "
                           u"version='1.6'''"_s +
                               u';',
                           u"CREATE ROLE \"we\"\"ird\" NOLOGIN INHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE "
                           u"NOREPLICATION NOBYPASSRLS;"_s,
                           u"CREATE ROLE \"reader\" NOLOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE "
                           u"NOREPLICATION NOBYPASSRLS;"_s,
                           u"GRANT \"reader\" TO \"we\"\"ird\" WITH ADMIN OPTION;"_s}));

    for (const QByteArray &reply : {QByteArray("0\n"), QByteArray("2\n"), QByteArray()}) {
        RecordingClients missing(ServiceKind::postgresql);
        missing.write(u"reply"_s, reply);
        EXPECT_EQ(outcomeOf(missing.target().prepare(sourceMetadata(), true)),
                  u"The new PostgreSQL runtime does not provide pg_trgm 1.6'. The source is unchanged; use a "
                  u"compatible extension package before copying."_s);
    }

    RecordingClients preserving(ServiceKind::postgresql);
    test::awaitWithin(preserving.target().prepare(ExternalDatabaseCopyMetadata{}, true));
    EXPECT_TRUE(preserving.calls().isEmpty());
}

TEST(ExternalDatabaseCopyTarget, MySqlPreparationLocksAccountsAndPermissionsStayWithinThem)
{
    RecordingClients clients(ServiceKind::mysql);
    test::awaitWithin(clients.target().prepare(sourceMetadata(), false));
    test::awaitWithin(clients.target().applyPermissions(sourceMetadata()));
    const QStringList statements = clients.statements();
    ASSERT_EQ(statements.size(), 4);
    EXPECT_EQ(statements[0], u"SET GLOBAL event_scheduler=OFF;"_s);
    EXPECT_TRUE(QRegularExpression(u"^CREATE USER 'shop'@'%' IDENTIFIED BY '[0-9a-f-]{36}' ACCOUNT LOCK;$"_s)
                    .match(statements[1])
                    .hasMatch())
        << statements[1].toStdString();
    EXPECT_EQ(statements[2], u"GRANT SELECT ON `shop`.* TO 'shop'@'%';"_s);
    EXPECT_EQ(statements[3],
              u"GRANT UPDATE (`total`) ON `sh``op`.`orders` TO 'shop'@'%' WITH GRANT OPTION;"_s);

    // A MariaDB role is made as a role and granted by its bare name: 'editor'@'' would name an account.
    RecordingClients withRole(ServiceKind::mariaDB);
    ExternalDatabaseCopyMetadata editing;
    // PUBLIC is built in: granted to, never made.
    editing.roles = {{u"editor"_s, true}, {u"PUBLIC"_s, true}};
    editing.grants = {{u"'editor'@''"_s, u"shop"_s, std::nullopt, std::nullopt, u"DELETE HISTORY"_s, false},
                      {u"'PUBLIC'@''"_s, u"shop"_s, std::nullopt, std::nullopt, u"SELECT"_s, false}};
    test::awaitWithin(withRole.target().prepare(editing, false));
    test::awaitWithin(withRole.target().applyPermissions(editing));
    EXPECT_EQ(withRole.statements(),
              (QStringList{u"SET GLOBAL event_scheduler=OFF;"_s, u"CREATE ROLE `editor`;"_s,
                           u"GRANT DELETE HISTORY ON `shop`.* TO `editor`;"_s,
                           u"GRANT SELECT ON `shop`.* TO `PUBLIC`;"_s}));

    RecordingClients preserving(ServiceKind::mariaDB);
    test::awaitWithin(preserving.target().prepare(sourceMetadata(), true));
    EXPECT_EQ(preserving.statements(), QStringList{u"SET GLOBAL event_scheduler=OFF;"_s});

    const QString refused = u"An imported privilege could not be verified."_s;
    struct Case
    {
        const char *label;
        QString grantee;
        QString privilege;
        std::vector<ExternalDatabaseCopyAccount> accounts;
    };
    const Case cases[] = {
        {"grantee differs in letter case", u"'Shop'@'%'"_s, u"SELECT"_s, {{u"shop"_s, u"%"_s}}},
        {"no accounts", u"'shop'@'%'"_s, u"SELECT"_s, {}},
        {"privilege outside the list", u"'shop'@'%'"_s, u"SUPER"_s, {{u"shop"_s, u"%"_s}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RecordingClients refusing(ServiceKind::mysql);
        ExternalDatabaseCopyMetadata metadata;
        metadata.accounts = c.accounts;
        metadata.grants = {{c.grantee, u"shop"_s, std::nullopt, std::nullopt, c.privilege, false}};
        EXPECT_EQ(outcomeOf(refusing.target().applyPermissions(metadata)), refused);
        EXPECT_TRUE(refusing.calls().isEmpty());
    }

    RecordingClients badAccount(ServiceKind::mysql);
    ExternalDatabaseCopyMetadata anonymous;
    anonymous.accounts = {{u""_s, u"localhost"_s}};
    EXPECT_EQ(outcomeOf(badAccount.target().prepare(anonymous, false)),
              u"A database account has a name that requires a manual vendor-tool copy. You can still connect "
              u"to this "
              u"server directly."_s);
}

} // namespace
} // namespace kiv
