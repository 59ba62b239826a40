#include "core/externaldb/connections/ExternalDatabaseClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "RealDatabaseServers.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ExternalDatabaseConnection connection(ServiceKind kind, int port, QString username = u"shop"_s)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Test"_s, kind, u"localhost"_s, port,
                                            std::nullopt, std::move(username), u"shop"_s, u"Local"_s);
}

TEST(ExternalDatabaseClient, WritesThePasswordEscapedForEachCredentialFile)
{
    const QString password = test::awkwardPassword();
    EXPECT_EQ(ExternalDatabaseClient::credentialText(ServiceKind::postgresql, password),
              QByteArray("*:*:*:*:a'b\"c\\:d\\\\e\n"));
    EXPECT_EQ(ExternalDatabaseClient::credentialText(ServiceKind::mariaDB, u"a\"b\tc\nd\\"_s),
              QByteArray("[client]\npassword=\"a\\\"b\\tc\\nd\\\\\"\n"));
    EXPECT_EQ(ExternalDatabaseClient::credentialText(ServiceKind::mysql, QString()),
              QByteArray("[client]\npassword=\"\"\n"));
}

TEST(ExternalDatabaseClient, AcceptsOnlyKnownOptions)
{
    struct Case
    {
        const char *label;
        QStringList arguments;
        QString tool;
        ServiceKind kind;
        QString outcome;
    };
    const QString databaseMessage = u"Enter a database name, without connection options or a URL."_s;
    const Case cases[] = {
        {"dump of two databases",
         {u"--single-transaction"_s, u"--databases"_s, u"a"_s, u"b"_s},
         u"mysqldump"_s,
         ServiceKind::mysql,
         u"ok"_s},
        {"option after names",
         {u"--databases"_s, u"a"_s, u"--routines"_s},
         u"mysqldump"_s,
         ServiceKind::mysql,
         databaseMessage},
        {"relative export",
         {u"--result-file=out.sql"_s},
         u"mariadb-dump"_s,
         ServiceKind::mariaDB,
         u"Choose an absolute path for the database export."_s},
        {"file for the wrong tool",
         {u"--file=/tmp/out"_s},
         u"mysqldump"_s,
         ServiceKind::mysql,
         u"Unsupported database client option."_s},
        {"PostgreSQL export",
         {u"--format=custom"_s, u"--file=/tmp/out"_s},
         u"pg_dump"_s,
         ServiceKind::postgresql,
         u"ok"_s},
        {"connection string", {u"--dbname=host=evil"_s}, u"psql"_s, ServiceKind::postgresql, databaseMessage},
        {"command option",
         {u"--command=DROP"_s},
         u"psql"_s,
         ServiceKind::postgresql,
         u"Unsupported database client option."_s},
        {"NUL",
         {QString(u"--batch"_s) + QChar(0)},
         u"mysql"_s,
         ServiceKind::mysql,
         u"Invalid database client option."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(
            test::outcome([&] { ExternalDatabaseClient::validateArguments(c.arguments, c.tool, c.kind); }),
            c.outcome);
    }
}

TEST(ExternalDatabaseClient, CleansErrorTextOfThePasswordAndCredentialPaths)
{
    const QString password = test::awkwardPassword();
    const ExternalDatabaseConnection postgres = connection(ServiceKind::postgresql, 5432);
    EXPECT_EQ(ExternalDatabaseClient::diagnostic(u"FATAL:  PASSWORD AUTHENTICATION FAILED for user"_s,
                                                 postgres, password, {}),
              u"Couldn’t sign in to PostgreSQL. Check your username and password, then try again."_s);
    QTemporaryDir folder;
    const QString linked = folder.filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(folder.path(), linked));
    const QString text = ExternalDatabaseClient::diagnostic(
        u"bad "_s + password + u" and a'b\"c\\:d\\\\e in "_s + folder.path() + u"/pgpass"_s, postgres,
        password, {linked, linked + u"/pgpass"_s});
    EXPECT_EQ(text, u"bad [redacted] and [redacted] in [private connection credentials]"_s);
    EXPECT_EQ(ExternalDatabaseClient::redact(u"A'B"_s, QString()), u"A'B"_s);
}

TEST(ExternalDatabaseClient, ProposesTheRuntimeVersionOfAHint)
{
    const auto recommended = [](ServiceKind kind, QString hint) {
        ExternalDatabaseConnection candidate = connection(kind, 1);
        candidate.versionHint = hint;
        return ExternalDatabaseClient::recommendedRuntimeVersion(candidate);
    };
    EXPECT_EQ(recommended(ServiceKind::mysql, u"8.0.36"_s), u"8.0"_s);
    EXPECT_EQ(recommended(ServiceKind::postgresql, u"16.2 (Homebrew)"_s), u"16"_s);
    EXPECT_EQ(recommended(ServiceKind::mysql, u"5.7.44"_s), u"Default"_s);
    EXPECT_EQ(recommended(ServiceKind::mariaDB, u"10.6.16"_s), u"Default"_s);
}

/// A client in the data root's own program folder, which the search prefers to every other: it
/// records what it was started with, then becomes the real client.
void writeRecordingClient(const QString &bin, const QString &name, const QString &real)
{
    QDir().mkpath(bin);
    QFile script(bin + u'/' + name);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        QStringLiteral(
            "#!/bin/sh\n"
            "cat /proc/$$/cmdline > \"$0.cmdline\"\n"
            "cat /proc/$$/environ > \"$0.environ\"\n"
            "for a in \"$@\"; do case \"$a\" in --defaults-file=*) f=\"${a#--defaults-file=}\";; esac; done\n"
            "[ -n \"$PGPASSFILE\" ] && f=\"$PGPASSFILE\"\n"
            "stat -c %a \"$f\" > \"$0.mode\"\n"
            "exec %1 \"$@\"\n")
            .arg(real)
            .toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray clientFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Signs in to a real server with the awkward password through the recording client and checks
/// that the password never showed in the client's command line or environment, that its
/// credential file was private, in the session's runtime folder, and is gone, and that a wrong
/// password gives the sign-in sentence.
void checkRealSignIn(ServiceKind kind, int port, const QString &tool, const QString &real)
{
    QTemporaryDir root;
    QTemporaryDir temporary;
    QTemporaryDir runtime;
    test::ScopedEnvironmentVariable tmp("TMPDIR", temporary.path());
    test::ScopedEnvironmentVariable session("XDG_RUNTIME_DIR", runtime.path());
    const QString bin = root.filePath(u"bin"_s);
    writeRecordingClient(bin, tool, real);
    const ExternalDatabaseClient::Context context{
        root.path(), {}, ExternalDatabaseClient::SearchPlaces::standard()};
    const QString password = test::awkwardPassword();

    const ExternalDatabaseProbe probe =
        syncWait(ExternalDatabaseClient::test(connection(kind, port), password, context));
    EXPECT_FALSE(probe.version.isEmpty());
    EXPECT_EQ(probe.databases, QStringList{u"shop"_s});
    QByteArray handedOver;
    for (const QString &record : {u".cmdline"_s, u".environ"_s}) {
        const QByteArray seen = clientFileBytes(bin + u'/' + tool + record);
        handedOver += seen;
        EXPECT_FALSE(seen.isEmpty());
        for (const QByteArray &form : {password.toUtf8(), QByteArray("c:d"), QByteArray("c\\:d")}) {
            EXPECT_FALSE(seen.contains(form)) << record.toStdString();
        }
    }
    EXPECT_EQ(clientFileBytes(bin + u'/' + tool + u".mode"_s), QByteArray("600\n"));
    EXPECT_TRUE(handedOver.contains(QFile::encodeName(runtime.path() + u"/KIV-Database-"_s)));
    const auto leftovers = [&] {
        QStringList found;
        for (const QString &folder : {temporary.path(), runtime.path()}) {
            found += QDir(folder).entryList({u"KIV-Database-*"_s}, QDir::AllEntries | QDir::Hidden);
        }
        return found;
    };
    EXPECT_EQ(leftovers(), QStringList());

    EXPECT_EQ(
        test::outcome([&] {
            syncWait(ExternalDatabaseClient::test(connection(kind, port), u"wrong"_s + password, context));
        }),
        u"Couldn’t sign in to "_s + title(kind) + u". Check your username and password, then try again."_s);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST(ExternalDatabaseClientWithServers, SignsInToMariaDBWithoutExposingThePassword)
{
    test::RealMariaDB server;
    ASSERT_TRUE(server.isReady());
    checkRealSignIn(ServiceKind::mariaDB, server.port(), u"mariadb"_s, u"/usr/bin/mariadb"_s);
}

TEST(ExternalDatabaseClientWithServers, SignsInToPostgreSQLWithoutExposingThePassword)
{
    test::RealPostgres server;
    ASSERT_TRUE(server.isReady());
    checkRealSignIn(ServiceKind::postgresql, server.port(), u"psql"_s, u"/usr/lib/postgresql/15/bin/psql"_s);
}

TEST(ExternalDatabaseClientWithServers, DiscoversBothServersButNotOneUnderTheDataRoot)
{
    test::RealMariaDB mariadb;
    test::RealPostgres postgres;
    ASSERT_TRUE(mariadb.isReady() && postgres.isReady());
    QTemporaryDir elsewhere;
    ExternalDatabaseDiscovery::Places places = ExternalDatabaseDiscovery::Places::standard(elsewhere.path());
    places.homebrewPrefixes.clear();
    places.debianMySQL.clear();
    places.debianPostgres = elsewhere.filePath(u"none"_s);
    places.dockerClients.clear();
    const auto find = [](const std::vector<ExternalDatabaseConnection> &found, int port) {
        return std::find_if(found.begin(), found.end(),
                            [port](const ExternalDatabaseConnection &c) { return c.port == port; });
    };

    const std::vector<ExternalDatabaseConnection> found =
        syncWait(ExternalDatabaseDiscovery::discover({}, {}, places));
    const auto maria = find(found, mariadb.port());
    ASSERT_NE(maria, found.end());
    EXPECT_EQ(maria->name, u"Local MariaDB"_s);
    EXPECT_EQ(maria->host, u"127.0.0.1"_s);
    EXPECT_EQ(maria->username, u"root"_s);
    ASSERT_TRUE(maria->recoverySource.has_value());
    EXPECT_EQ(maria->recoverySource->dataDirectory, mariadb.folder() + u"/data"_s);
    // The installation's own client lies in the bin beside the server's sbin.
    EXPECT_EQ(ExternalDatabaseClient::resolvedTool(u"mariadb"_s, *maria, elsewhere.path(), {}).path,
              u"/usr/bin/mariadb"_s);
    const auto pg = find(found, postgres.port());
    ASSERT_NE(pg, found.end());
    EXPECT_EQ(pg->name, u"Local PostgreSQL"_s);
    EXPECT_EQ(pg->database, u"postgres"_s);

    places.dataRoot = mariadb.folder();
    const std::vector<ExternalDatabaseConnection> own =
        syncWait(ExternalDatabaseDiscovery::discover({}, {}, places));
    EXPECT_EQ(find(own, mariadb.port()), own.end());
    EXPECT_NE(find(own, postgres.port()), own.end());
    const std::vector<ExternalDatabaseConnection> skipped =
        syncWait(ExternalDatabaseDiscovery::discover({postgres.port()}, {}, places));
    EXPECT_EQ(find(skipped, postgres.port()), skipped.end());
}

} // namespace
} // namespace kiv
