#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <memory>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/HandoffError.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

template <typename Action> QString refusalOf(Action &&action)
{
    try {
        action();
    } catch (const HandoffError &error) {
        return error.message();
    }
    return u"accepted"_s;
}

Handoff::MySQLAccount account(QString user, QString host = u"localhost"_s,
                              QString plugin = u"mysql_native_password"_s)
{
    return Handoff::MySQLAccount{.user = std::move(user),
                                 .host = std::move(host),
                                 .plugin = std::move(plugin),
                                 .hash = u"*0123456789ABCDEF0123456789ABCDEF01234567"_s,
                                 .locked = u"N"_s,
                                 .expired = u"N"_s,
                                 .lifetime = std::nullopt,
                                 .role = u"N"_s,
                                 .defaultRole = std::nullopt,
                                 .alternatives = std::nullopt};
}

Handoff::MySQLGrant grant(QString grantee, QString privilege, std::optional<QString> database = std::nullopt,
                          std::optional<QString> table = std::nullopt,
                          std::optional<QString> column = std::nullopt)
{
    return Handoff::MySQLGrant{.grantee = std::move(grantee),
                               .database = std::move(database),
                               .table = std::move(table),
                               .column = std::move(column),
                               .routine = std::nullopt,
                               .privilege = std::move(privilege),
                               .grantable = u"NO"_s};
}

Handoff::PostgreSQLRole role(QString name)
{
    return Handoff::PostgreSQLRole{.name = std::move(name), .inherit = true, .login = true};
}

/// A destination whose client programs answer each statement from a table of (fragment,
/// output) pairs, the first fragment contained in the statement winning, and remember what they
/// were sent: the handoff reaches it exactly as it reaches a managed instance.
class ScriptedServer
{
public:
    ScriptedServer()
    {
        const QByteArray script = "#!/bin/sh\n"
                                  "dir=$(dirname \"$0\")\n"
                                  "input=\"$dir/input.$$\"\n"
                                  "cat > \"$input\"\n"
                                  "{ cat \"$input\"; printf '\\036'; } >> \"$dir/sent\"\n"
                                  "for rule in \"$dir\"/rules/*; do\n"
                                  "  if [ -d \"$rule\" ] && grep -qF -f \"$rule/fragment\" \"$input\"; then\n"
                                  "    cat \"$rule/output\"; break\n"
                                  "  fi\n"
                                  "done\n"
                                  "rm -f \"$input\"\n";
        for (const QString &name : {u"psql"_s, u"mysql"_s, u"mariadb"_s}) {
            write(name, script);
            QFile::setPermissions(m_folder->filePath(name),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        write(u"server"_s, {});
        QDir(m_folder->path()).mkdir(u"rules"_s);
    }

    /// The server program of the destination; its clients are the scripted ones.
    QString binary() const { return m_folder->filePath(u"server"_s); }

    /// A reader's query function that reaches this server.
    Handoff::Query query() const
    {
        ServiceInstance instance =
            ServiceInstance::make(QUuid::createUuid(), u"db"_s, ServiceKind::postgresql, 3307, u"Default"_s,
                                  false, false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
        ExternalDatabaseCopyTarget target{std::move(instance), binary(), DataRoot(m_folder->path())};
        return [target = std::move(target)](QString sql) { return target.query(std::move(sql)); };
    }

    void on(const QString &fragment, const QString &output)
    {
        const QString rule = u"rules/%1"_s.arg(m_rules++, 4, 10, QLatin1Char('0'));
        QDir(m_folder->path()).mkdir(rule);
        write(rule + u"/fragment"_s, fragment.toUtf8());
        write(rule + u"/output"_s, output.toUtf8());
    }

    /// The statements received, without their terminators, in order.
    QStringList sent() const
    {
        QFile log(m_folder->filePath(u"sent"_s));
        if (!log.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList statements = QString::fromUtf8(log.readAll()).split(QChar(0x1e), Qt::SkipEmptyParts);
        for (QString &statement : statements) {
            statement.chop(statement.endsWith(u";\n"_s) ? 2 : 0);
        }
        return statements;
    }

private:
    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(m_folder->filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::shared_ptr<QTemporaryDir> m_folder = std::make_shared<QTemporaryDir>();
    int m_rules = 0;
};

QString lineOf(const auto &record)
{
    return QString::fromStdString(nlohmann::json(record).dump());
}

TEST(ExternalDatabaseAccountHandoff, DecodesServerNullsAsAbsentAndKeepsEveryFieldInEquality)
{
    const auto decodedAccount =
        nlohmann::json::parse(
            R"({"user":"a","host":"%","plugin":"p","hash":"h","locked":"N","expired":"N","lifetime":null,"role":"N",)"
            R"("defaultRole":null,"alternatives":null})")
            .get<Handoff::MySQLAccount>();
    EXPECT_FALSE(decodedAccount.lifetime || decodedAccount.defaultRole || decodedAccount.alternatives);
    const auto membership =
        nlohmann::json::parse(R"({"role":"r","member":"m","admin":false,"inherit":null,"set":null})")
            .get<Handoff::PostgreSQLMembership>();
    EXPECT_FALSE(membership.inherit || membership.set);
    EXPECT_THROW(nlohmann::json::parse(R"({"role":"r","member":"m","admin":"yes"})")
                     .get<Handoff::PostgreSQLMembership>(),
                 nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"role":"r","admin":false})").get<Handoff::PostgreSQLMembership>(),
                 nlohmann::json::exception);

    Handoff::MySQLAccount first = account(u"a"_s);
    first.alternatives = std::vector<Handoff::MySQLAuthentication>{{u"ed25519"_s, u"x"_s}, {}};
    Handoff::MySQLAccount second = first;
    (*second.alternatives)[0].authentication_string = u"y"_s;
    EXPECT_NE(first, second);
    EXPECT_EQ(nlohmann::json(first).get<Handoff::MySQLAccount>(), first);
}

TEST(ExternalDatabaseAccountHandoff, FingerprintFollowsEveryDifferenceIncludingOrder)
{
    Handoff inventory;
    inventory.kind = ServiceKind::postgresql;
    inventory.pgRoles = {role(u"app"_s)};
    const QString withoutPolicy = inventory.fingerprint();
    EXPECT_EQ(withoutPolicy.size(), 64);
    EXPECT_FALSE(nlohmann::json(inventory).contains("pgAuthPolicy"));
    inventory.pgAuthPolicy = ExternalDatabasePostgresAuthPolicy{};
    EXPECT_EQ(nlohmann::json(inventory)["pgAuthPolicy"].dump(), R"({"rules":[]})");
    EXPECT_NE(inventory.fingerprint(), withoutPolicy);
    EXPECT_EQ(nlohmann::json(inventory).get<Handoff>().fingerprint(), inventory.fingerprint());

    Handoff mysql;
    mysql.mysqlGrants = {grant(u"'a'@'%'"_s, u"SELECT"_s), grant(u"'a'@'%'"_s, u"INSERT"_s)};
    Handoff reordered = mysql;
    std::swap(reordered.mysqlGrants[0], reordered.mysqlGrants[1]);
    EXPECT_NE(mysql.fingerprint(), reordered.fingerprint());
}

TEST(ExternalDatabaseAccountHandoff, NativePasswordIsRequiredOnlyByAMySQLAccountsOwnPlugin)
{
    Handoff inventory;
    inventory.kind = ServiceKind::mariaDB;
    inventory.mysqlAccounts = {account(u"a"_s)};
    EXPECT_FALSE(inventory.requiresMySQLNativePassword());
    inventory.kind = ServiceKind::mysql;
    EXPECT_TRUE(inventory.requiresMySQLNativePassword());
    Handoff::MySQLAccount modern = account(u"a"_s, u"%"_s, u"caching_sha2_password"_s);
    modern.alternatives = std::vector<Handoff::MySQLAuthentication>{{u"mysql_native_password"_s, u"x"_s}};
    inventory.mysqlAccounts = {modern};
    EXPECT_FALSE(inventory.requiresMySQLNativePassword());
}

TEST(ExternalDatabaseAccountHandoff, RolesFollowTheNameReservationPasswordAndExpiryRules)
{
    const QString reserved = u"A source PostgreSQL role conflicts with a reserved management identity or has "
                             u"unsupported connection limits."_s;
    const QString name = u"An account or privilege name cannot be migrated automatically."_s;
    const QString format =
        u"A PostgreSQL account uses an unsupported password format. Import it with the vendor tools."_s;
    const QString expiry = u"A PostgreSQL password expiry requires a manual account migration."_s;
    struct Case
    {
        const char *label;
        std::function<void(Handoff::PostgreSQLRole &)> change;
        QString outcome;
    };
    const Case cases[] = {
        {"plain", [](auto &) {}, u"accepted"_s},
        {"pg_ prefix", [](auto &r) { r.name = u"pg_app"_s; }, reserved},
        {"kiv", [](auto &r) { r.name = u"kiv"_s; }, reserved},
        {"marlo", [](auto &r) { r.name = u"marlo"_s; }, reserved},
        {"limit -1", [](auto &r) { r.limit = -1; }, u"accepted"_s},
        {"limit -2", [](auto &r) { r.limit = -2; }, reserved},
        {"255 bytes", [](auto &r) { r.name = QString(85, QChar(0x20AC)); }, u"accepted"_s},
        {"256 bytes", [](auto &r) { r.name = QString(85, QChar(0x20AC)) + u"a"_s; }, name},
        {"tab", [](auto &r) { r.name = u"a\tb"_s; }, name},
        {"format character", [](auto &r) { r.name = u"a\u200Db"_s; }, name},
        {"md5", [](auto &r) { r.password = u"md5"_s + QString(32, u'a'); }, u"accepted"_s},
        {"scram", [](auto &r) { r.password = u"SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk+/=:c2VydmVy"_s; },
         u"accepted"_s},
        {"clear text", [](auto &r) { r.password = u"secret"_s; }, format},
        {"infinity", [](auto &r) { r.validUntil = u"infinity"_s; }, u"accepted"_s},
        {"timestamp", [](auto &r) { r.validUntil = u"2030-01-01 00:00:00+00"_s; }, u"accepted"_s},
        {"words", [](auto &r) { r.validUntil = u"next tuesday 2030"_s; }, expiry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Handoff::PostgreSQLRole subject = role(u"app"_s);
        c.change(subject);
        EXPECT_EQ(refusalOf([&] { Handoff::validate(subject); }), c.outcome);
    }
}

TEST(ExternalDatabaseAccountHandoff, AccountsFollowTheIdentityPluginAndMethodRules)
{
    const QString identity = u"A database account contains unsupported identity or policy settings."_s;
    const QString plugin = u"A database account uses an authentication plugin that KIV cannot preserve "
                           u"automatically. Import it with the vendor tools."_s;
    const QString method = u"A MariaDB account uses an unsupported authentication method."_s;
    struct Case
    {
        const char *label;
        ServiceKind kind;
        std::function<void(Handoff::MySQLAccount &)> change;
        QString outcome;
    };
    const Case cases[] = {
        {"plain", ServiceKind::mysql, [](auto &) {}, u"accepted"_s},
        {"quote in user", ServiceKind::mysql, [](auto &a) { a.user = u"a'b"_s; }, identity},
        {"MariaDB role without host", ServiceKind::mariaDB,
         [](auto &a) {
             a.host.clear();
             a.role = u"Y"_s;
             a.plugin.clear();
         },
         u"accepted"_s},
        {"MariaDB account without host", ServiceKind::mariaDB, [](auto &a) { a.host.clear(); }, identity},
        {"MySQL without host", ServiceKind::mysql, [](auto &a) { a.host.clear(); }, identity},
        {"negative lifetime", ServiceKind::mysql, [](auto &a) { a.lifetime = -1; }, identity},
        {"lock flag", ServiceKind::mysql, [](auto &a) { a.locked = u"yes"_s; }, identity},
        {"socket plugin on MySQL", ServiceKind::mysql, [](auto &a) { a.plugin = u"auth_socket"_s; }, plugin},
        {"socket plugin on MariaDB", ServiceKind::mariaDB, [](auto &a) { a.plugin = u"unix_socket"_s; },
         u"accepted"_s},
        {"empty plugin on MariaDB", ServiceKind::mariaDB, [](auto &a) { a.plugin.clear(); }, u"accepted"_s},
        {"hash of 512 bytes", ServiceKind::mysql, [](auto &a) { a.hash = QString(512, u'x'); },
         u"accepted"_s},
        {"hash of 513 bytes", ServiceKind::mysql, [](auto &a) { a.hash = QString(513, u'x'); }, plugin},
        {"method judged by the account's plugin", ServiceKind::mariaDB,
         [](auto &a) {
             a.plugin = u"ed25519"_s;
             a.alternatives = std::vector<Handoff::MySQLAuthentication>{{std::nullopt, u"x"_s}};
         },
         plugin},
        {"alternative without plugin", ServiceKind::mariaDB,
         [](auto &a) {
             a.alternatives = std::vector<Handoff::MySQLAuthentication>{{std::nullopt, u"x"_s}};
         },
         u"accepted"_s},
        {"unsupported alternative", ServiceKind::mariaDB,
         [](auto &a) {
             a.alternatives = std::vector<Handoff::MySQLAuthentication>{{u"ed25519"_s, u"x"_s}};
         },
         method},
        {"default role with a tab", ServiceKind::mariaDB, [](auto &a) { a.defaultRole = u"a\tb"_s; },
         u"An account or privilege name cannot be migrated automatically."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Handoff::MySQLAccount subject = account(u"app"_s);
        c.change(subject);
        EXPECT_EQ(refusalOf([&] { Handoff::validate(subject, c.kind); }), c.outcome);
    }
}

TEST(ExternalDatabaseAccountHandoff, GrantsFollowThePrivilegeRuleAndBecomeStatements)
{
    const QString unsafe = u"A database privilege could not be represented safely."_s;
    const QString name = u"An account or privilege name cannot be migrated automatically."_s;
    Handoff::MySQLGrant routine = grant(u"'app'@'%'"_s, u"EXECUTE"_s, u"shop"_s, u"tax`rate"_s);
    routine.routine = u"FUNCTION"_s;
    routine.grantable = u"YES"_s;
    Handoff::MySQLGrant usage = grant(u"'app'@'%'"_s, u"USAGE"_s, u"shop"_s, u"orders"_s);
    Handoff::MySQLGrant badRoutine = routine;
    badRoutine.routine = u"TRIGGER"_s;
    struct Case
    {
        const char *label;
        Handoff::MySQLGrant grant;
        QString outcome;
    };
    const Case cases[] = {
        {"global", grant(u"'app'@'%'"_s, u"RELOAD"_s), u"GRANT RELOAD ON *.* TO 'app'@'%'"_s},
        {"MariaDB role", grant(u"'r'@''"_s, u"SELECT"_s, u"shop"_s), u"GRANT SELECT ON `shop`.* TO `r`"_s},
        {"column", grant(u"'app'@'%'"_s, u"SELECT"_s, u"shop"_s, u"orders"_s, u"total"_s),
         u"GRANT SELECT (`total`) ON `shop`.`orders` TO 'app'@'%'"_s},
        {"routine", routine,
         u"GRANT EXECUTE ON FUNCTION `shop`.`tax``rate` TO 'app'@'%' WITH GRANT OPTION"_s},
        {"usage ignores its object", usage, u"GRANT USAGE ON *.* TO 'app'@'%'"_s},
        {"double-quoted grantee", grant(u"\"app\"@\"%\""_s, u"SELECT"_s), unsafe},
        {"lower-case privilege", grant(u"'app'@'%'"_s, u"select"_s), unsafe},
        {"unknown routine kind", badRoutine, unsafe},
        {"empty database", grant(u"'app'@'%'"_s, u"SELECT"_s, u""_s), name},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QString outcome;
        try {
            outcome = Handoff::mysqlGrant(c.grant);
        } catch (const HandoffError &error) {
            outcome = error.message();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(Handoff::grantKey(routine), u"'app'@'%'\0shop\0tax`rate\0\0FUNCTION\0EXECUTE\0YES"_s);
}

TEST(ExternalDatabaseAccountHandoff, SplitsAGlobalSetUserIdOnlyForMySQLFromEightFour)
{
    Handoff inventory;
    inventory.mysqlGrants = {grant(u"'a'@'%'"_s, u"SET_USER_ID"_s),
                             grant(u"'a'@'%'"_s, u"SET_USER_ID"_s, u"db"_s)};
    const auto privileges = [&](const QString &version) {
        QStringList names;
        for (const Handoff::MySQLGrant &g : inventory.grants(version)) {
            names << g.privilege;
        }
        return names.join(u',');
    };
    EXPECT_EQ(privileges(u"8.4.3"_s), u"SET_ANY_DEFINER,ALLOW_NONEXISTENT_DEFINER,SET_USER_ID"_s);
    EXPECT_EQ(privileges(u"9.1.0"_s), u"SET_ANY_DEFINER,ALLOW_NONEXISTENT_DEFINER,SET_USER_ID"_s);
    EXPECT_EQ(privileges(u"8.0.39"_s), u"SET_USER_ID,SET_USER_ID"_s);
    EXPECT_EQ(privileges(u"eight"_s), u"SET_USER_ID,SET_USER_ID"_s);
    inventory.kind = ServiceKind::mariaDB;
    EXPECT_EQ(privileges(u"11.4.2"_s), u"SET_USER_ID,SET_USER_ID"_s);
}

TEST(ExternalDatabaseAccountHandoff, BuildsAccountStatements)
{
    Handoff::PostgreSQLRole plain = role(u"a\"b"_s);
    EXPECT_EQ(Handoff::pgAlter(plain),
              u"ALTER ROLE \"a\"\"b\" NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB LOGIN "
              u"NOREPLICATION NOBYPASSRLS CONNECTION LIMIT -1 PASSWORD NULL"_s);
    plain.password = u"md5abc"_s;
    plain.validUntil = u"infinity"_s;
    EXPECT_TRUE(Handoff::pgAlter(plain).endsWith(u" PASSWORD 'md5abc' VALID UNTIL 'infinity'"_s));

    EXPECT_EQ(Handoff::mysqlAuthLiteral(u"a'b"_s), u"'a''b'"_s);
    EXPECT_EQ(Handoff::mysqlAuthLiteral(u"\\\n\r"_s + QChar(0) + QChar(26)), u"'\\\\\\n\\r\\0\\Z'"_s);
    EXPECT_EQ(Handoff::mysqlAuthLiteral(QString()), u"''"_s);

    const QString prefix = u"SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', ''); "_s;
    Handoff::MySQLAccount subject = account(u"app"_s, u"%"_s, u"caching_sha2_password"_s);
    subject.hash = u"$A$005$x'y"_s;
    struct Case
    {
        const char *label;
        std::function<void(Handoff::MySQLAccount &)> change;
        ServiceKind kind;
        QString statement;
    };
    const Case cases[] = {
        {"MySQL default expiry", [](auto &) {}, ServiceKind::mysql,
         u"ALTER USER 'app'@'%' IDENTIFIED WITH `caching_sha2_password` AS '$A$005$x''y' ACCOUNT UNLOCK "
         u"PASSWORD "
         u"EXPIRE DEFAULT"_s},
        {"expired wins over lifetime",
         [](auto &a) {
             a.expired = u"Y"_s;
             a.lifetime = 90;
             a.locked = u"Y"_s;
         },
         ServiceKind::mysql,
         u"ALTER USER 'app'@'%' IDENTIFIED WITH `caching_sha2_password` AS '$A$005$x''y' ACCOUNT LOCK "
         u"PASSWORD "
         u"EXPIRE"_s},
        {"never", [](auto &a) { a.lifetime = 0; }, ServiceKind::mysql,
         u"ALTER USER 'app'@'%' IDENTIFIED WITH `caching_sha2_password` AS '$A$005$x''y' ACCOUNT UNLOCK "
         u"PASSWORD "
         u"EXPIRE NEVER"_s},
        {"interval", [](auto &a) { a.lifetime = 90; }, ServiceKind::mysql,
         u"ALTER USER 'app'@'%' IDENTIFIED WITH `caching_sha2_password` AS '$A$005$x''y' ACCOUNT UNLOCK "
         u"PASSWORD "
         u"EXPIRE INTERVAL 90 DAY"_s},
        {"MariaDB empty plugin", [](auto &a) { a.plugin.clear(); }, ServiceKind::mariaDB,
         u"ALTER USER 'app'@'%' IDENTIFIED VIA `mysql_native_password` USING '$A$005$x''y' ACCOUNT UNLOCK "
         u"PASSWORD "
         u"EXPIRE DEFAULT"_s},
        {"MariaDB two methods",
         [](auto &a) {
             a.plugin = u"unix_socket"_s;
             a.alternatives =
                 std::vector<Handoff::MySQLAuthentication>{{u"mysql_native_password"_s, u"*AB"_s}, {}};
         },
         ServiceKind::mariaDB,
         u"ALTER USER 'app'@'%' IDENTIFIED VIA `mysql_native_password` USING '*AB' OR `unix_socket` USING "
         u"'$A$005$x''y' ACCOUNT UNLOCK PASSWORD EXPIRE DEFAULT"_s},
        {"MariaDB method given no string",
         [](auto &a) {
             a.alternatives = std::vector<Handoff::MySQLAuthentication>{{}, {u"unix_socket"_s, std::nullopt}};
         },
         ServiceKind::mariaDB,
         u"ALTER USER 'app'@'%' IDENTIFIED VIA `caching_sha2_password` USING '$A$005$x''y' OR `unix_socket` "
         u"ACCOUNT "
         u"UNLOCK PASSWORD EXPIRE DEFAULT"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Handoff::MySQLAccount changed = subject;
        c.change(changed);
        EXPECT_EQ(Handoff::mysqlAlter(changed, c.kind), prefix + c.statement);
    }
}

TEST(ExternalDatabaseAccountHandoff, ProtectKeepsACodeAndTheServersAnswerAsDetailsCancellationsAndOwnRefusals)
{
    const auto outcome = [](std::function<void()> fail) -> QString {
        std::function<QCoro::Task<>()> body = [fail]() -> QCoro::Task<> {
            fail();
            return []() -> QCoro::Task<> { co_return; }();
        };
        try {
            syncWait(Handoff::protect(u"restore database permissions"_s, body));
        } catch (const HandoffError &error) {
            return error.message();
        } catch (const CancellationError &) {
            return u"cancelled"_s;
        }
        return u"passed"_s;
    };
    EXPECT_EQ(outcome([] {}), u"passed"_s);
    EXPECT_EQ(
        outcome([] { throw KIVError(u"denied for 'app'@'%' (database code 1410, SQLSTATE 42000) on x"_s); }),
        u"KIV could not restore database permissions (database code 1410, SQLSTATE 42000). The original "
        u"installation is unchanged; the incomplete destination was stopped."_s);
    // What the server refused is for the user to act on: it follows the sentence, below it.
    EXPECT_EQ(
        outcome([] {
            throw KIVError(u"The database could not complete the requested operation (status 1, database "
                           u"code 1959, SQLSTATE OP000). The original installation is unchanged.\n"
                           u"ERROR 1959 (OP000) at line 1: Invalid role specification `x`"_s);
        }),
        u"KIV could not restore database permissions (database code 1959, SQLSTATE OP000). The original "
        u"installation is unchanged; the incomplete destination was stopped. Change what the server "
        u"refused, shown in the details, in the original installation and try again, or import it with "
        u"the vendor tools.\nERROR 1959 (OP000) at line 1: Invalid role specification `x`"_s);
    EXPECT_EQ(
        outcome([] { throw KIVError(u"Command input exceeds the 8 KB limit."_s); }),
        u"KIV could not restore database permissions. The original installation is unchanged; the incomplete "
        u"destination was stopped."_s);
    EXPECT_EQ(outcome([] { throw HandoffError(u"Own sentence."_s); }), u"Own sentence."_s);
    EXPECT_EQ(outcome([] { throw CancellationError(); }), u"cancelled"_s);
}

TEST(ExternalDatabaseAccountHandoff, ReaderRefusesBeforeReadingWhatItCannotCarry)
{
    ScriptedServer postgres;
    postgres.on(u"pg_db_role_setting"_s, u"1"_s);
    EXPECT_EQ(
        refusalOf([&] { syncWait(Handoff::inspect(ServiceKind::postgresql, {}, {}, postgres.query())); }),
        u"This PostgreSQL installation has custom role or database session settings. Import it with the "
        u"vendor "
        u"tools so settings such as search_path remain intact. No destination was created."_s);
    EXPECT_EQ(postgres.sent().size(), 1);

    ScriptedServer maria;
    maria.on(u"max_statement_time"_s, u"0"_s);
    maria.on(u"ssl_type"_s, u"0"_s);
    EXPECT_EQ(
        refusalOf([&] { syncWait(Handoff::inspect(ServiceKind::mariaDB, u"root"_s, {}, maria.query())); }),
        u"The source management identity could not be verified."_s);
    EXPECT_EQ(refusalOf([&] { syncWait(Handoff::inspect(ServiceKind::redis, {}, {}, maria.query())); }),
              u"This database engine does not support account handoff."_s);
}

TEST(ExternalDatabaseAccountHandoff, ReaderKeepsOnlyListedAccountsAndExpandsRoutineRows)
{
    ScriptedServer server;
    server.on(u"SELECT COUNT(*)"_s, u"0"_s);
    server.on(u"FROM mysql.user u JOIN"_s,
              lineOf(account(u"app"_s, u"%"_s, QString())) + u"\n\n"_s +
                  lineOf(Handoff::MySQLAccount{
                      .user = u"reader"_s, .locked = u"N"_s, .expired = u"N"_s, .role = u"Y"_s}) +
                  u"\n"_s + lineOf(account(u"kiv_import_0123456789abcdef"_s, u"localhost"_s)));
    server.on(u"SCHEMA_PRIVILEGES"_s,
              lineOf(grant(u"'app'@'%'"_s, u"SELECT"_s, u"shop"_s)) + u"\n"_s +
                  lineOf(grant(u"'mariadb.sys'@'localhost'"_s, u"SELECT"_s, u"mysql"_s)) + u"\n"_s +
                  lineOf(grant(u"'app'@'%'"_s, u"INSERT"_s, u"shop"_s)));
    Handoff::MySQLGrant routineRow =
        grant(u"'app'@'%'"_s, u"Execute,Alter Routine,Grant"_s, u"shop"_s, u"tax"_s);
    routineRow.routine = u"PROCEDURE"_s;
    server.on(u"procs_priv"_s, lineOf(routineRow));
    server.on(u"roles_mapping"_s,
              lineOf(Handoff::MySQLRoleGrant{u"reader"_s, u""_s, u"app"_s, u"%"_s, u"N"_s, u"N"_s}) +
                  u"\n"_s +
                  lineOf(Handoff::MySQLRoleGrant{u"reader"_s, u""_s, u"mysql.sys"_s, u"localhost"_s, u"N"_s,
                                                 u"N"_s}));
    server.on(u"proxies_priv"_s,
              lineOf(Handoff::MySQLProxyGrant{u"app"_s, u"%"_s, u""_s, u""_s, 0}) + u"\n"_s +
                  lineOf(Handoff::MySQLProxyGrant{u"root"_s, u"localhost"_s, u""_s, u""_s, 1}));

    const Handoff inventory = syncWait(
        Handoff::inspect(ServiceKind::mariaDB, u"kiv_import_0123456789abcdef"_s, {}, server.query()));
    ASSERT_EQ(inventory.mysqlAccounts.size(), 2U);
    EXPECT_EQ(inventory.mysqlAccounts[0].plugin, u"mysql_native_password"_s);
    EXPECT_EQ(inventory.mysqlAccounts[1].plugin, QString()); // a role keeps its empty plugin
    QStringList grants;
    for (const Handoff::MySQLGrant &g : inventory.mysqlGrants) {
        grants << g.privilege + u"/"_s + g.grantable;
    }
    EXPECT_EQ(grants,
              (QStringList{u"INSERT/NO"_s, u"SELECT/NO"_s, u"ALTER ROUTINE/YES"_s, u"EXECUTE/YES"_s}));
    EXPECT_EQ(inventory.mysqlRoles.size(), 1U);
    EXPECT_EQ(inventory.mysqlProxies.size(), 1U);
    EXPECT_EQ(server.sent().filter(u"global_grants"_s).size(), 0); // MariaDB has no dynamic privileges table
}

ExternalDatabaseCopyTarget scriptedTarget(const ScriptedServer &server, ServiceKind kind, const QString &root)
{
    ServiceInstance instance =
        ServiceInstance::make(QUuid(u"3F2504E0-4F89-11D3-9A0C-0305E82C3301"_s), u"db"_s, kind, 3307,
                              u"Default"_s, false, false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    return ExternalDatabaseCopyTarget{instance, server.binary(), DataRoot(root)};
}

TEST(ExternalDatabaseAccountHandoff, FinishSendsGrantsForRestoredDatabasesThenDelegations)
{
    Handoff inventory;
    inventory.kind = ServiceKind::mysql;
    inventory.mysqlAccounts = {account(u"app"_s, u"%"_s), account(u"r1"_s, u"%"_s), account(u"r2"_s, u"%"_s)};
    inventory.mysqlGrants = {grant(u"'app'@'%'"_s, u"SELECT"_s, u"Shop"_s),
                             grant(u"'app'@'%'"_s, u"SELECT"_s, u"shop"_s),
                             grant(u"'app'@'%'"_s, u"SET_USER_ID"_s)};
    inventory.mysqlProxies = {{u"app"_s, u"%"_s, u"r1"_s, u"%"_s, 0}};
    inventory.mysqlRoles = {{u"r1"_s, u"%"_s, u"app"_s, u"%"_s, u"Y"_s, u"Y"_s},
                            {u"r2"_s, u"%"_s, u"app"_s, u"%"_s, u"N"_s, u"Y"_s}};
    ScriptedServer server;
    server.on(u"VERSION()"_s, u"8.4.3"_s);
    test::TemporaryDataRoot root;
    syncWait(inventory.finish(scriptedTarget(server, ServiceKind::mysql, root.path()), {u"shop"_s}));
    EXPECT_EQ(server.sent(), (QStringList{
                                 u"SELECT VERSION()"_s,
                                 u"GRANT SELECT ON `shop`.* TO 'app'@'%'"_s,
                                 u"GRANT SET_ANY_DEFINER ON *.* TO 'app'@'%'"_s,
                                 u"GRANT ALLOW_NONEXISTENT_DEFINER ON *.* TO 'app'@'%'"_s,
                                 u"GRANT PROXY ON 'r1'@'%' TO 'app'@'%'"_s,
                                 u"GRANT 'r1'@'%' TO 'app'@'%' WITH ADMIN OPTION"_s,
                                 u"GRANT 'r2'@'%' TO 'app'@'%'"_s,
                                 u"SET DEFAULT ROLE 'r1'@'%','r2'@'%' TO 'app'@'%'"_s,
                             }));

    Handoff maria;
    maria.kind = ServiceKind::mariaDB;
    Handoff::MySQLAccount member = account(u"app"_s, u"%"_s);
    member.defaultRole = u"reader"_s;
    maria.mysqlAccounts = {member};
    maria.mysqlRoles = {{u"reader"_s, u""_s, u"writer"_s, u""_s, u"N"_s, u"N"_s}};
    ScriptedServer mariaServer;
    syncWait(maria.finish(scriptedTarget(mariaServer, ServiceKind::mariaDB, root.path()), {}));
    EXPECT_EQ(mariaServer.sent(),
              (QStringList{u"GRANT `reader` TO `writer`"_s, u"SET DEFAULT ROLE `reader` FOR 'app'@'%'"_s}));
}

TEST(ExternalDatabaseAccountHandoff, FinishOnPostgresNeedsAVerifiedPolicyAfterTheMemberships)
{
    Handoff inventory;
    inventory.kind = ServiceKind::postgresql;
    inventory.pgMemberships = {{u"readers"_s, u"app"_s, false, true, true},
                               {u"pg_read_all_data"_s, u"app"_s, true, {}, {}}};
    ScriptedServer server;
    test::TemporaryDataRoot root;
    EXPECT_EQ(refusalOf([&] {
                  syncWait(
                      inventory.finish(scriptedTarget(server, ServiceKind::postgresql, root.path()), {}));
              }),
              u"The original PostgreSQL authentication policy was not verified. The original installation is "
              u"unchanged."_s);
    EXPECT_EQ(server.sent(),
              (QStringList{u"GRANT \"readers\" TO \"app\" WITH ADMIN FALSE, INHERIT TRUE, SET TRUE"_s,
                           u"GRANT \"pg_read_all_data\" TO \"app\" WITH ADMIN OPTION"_s}));
}

TEST(ExternalDatabaseAccountHandoff, FinishOnPostgresReplacesTheAuthenticationFileThenReloads)
{
    Handoff inventory;
    inventory.kind = ServiceKind::postgresql;
    inventory.pgAuthPolicy =
        ExternalDatabasePostgresAuthPolicy{{u"host all app 127.0.0.1/32 scram-sha-256"_s}};
    ScriptedServer server;
    test::TemporaryDataRoot root;
    const ExternalDatabaseCopyTarget target = scriptedTarget(server, ServiceKind::postgresql, root.path());
    const QString file = target.root.serviceFolder(target.instance.id) + u"/data/pg_hba.conf"_s;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    syncWait(inventory.finish(target, {}));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), inventory.pgAuthPolicy->contents(u"kiv"_s));
    EXPECT_EQ(written.permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    EXPECT_EQ(server.sent(), QStringList{u"SELECT pg_reload_conf()"_s});
}

TEST(ExternalDatabaseAccountHandoff, PrepareOnPostgresStopsAtTheManagementRole)
{
    Handoff inventory;
    inventory.kind = ServiceKind::postgresql;
    inventory.pgRoles = {role(u"app"_s), role(u"kiv"_s), role(u"zed"_s)};
    ScriptedServer server;
    test::TemporaryDataRoot root;
    EXPECT_EQ(
        refusalOf([&] {
            syncWait(inventory.prepare(scriptedTarget(server, ServiceKind::postgresql, root.path())));
        }),
        u"The source already uses KIV’s reserved management role. A manual role migration is required to "
        u"preserve both identities."_s);
    EXPECT_EQ(server.sent().size(), 2);
    EXPECT_EQ(server.sent().front(), u"CREATE ROLE \"app\""_s);
}

/// A MariaDB destination that answers the reader with a fixed inventory, after the management
/// credentials are in place.
struct VerifyCase
{
    const char *label;
    std::function<void(Handoff &)> changeDestination;
    QString outcome;
};

TEST(ExternalDatabaseAccountHandoff, VerifyNamesOnlyKindsOfDifference)
{
    Handoff source;
    source.kind = ServiceKind::mariaDB;
    source.mysqlAccounts = {account(u"app"_s, u"%"_s), account(u"ro"_s, u"%"_s)};
    source.mysqlGrants = {grant(u"'app'@'%'"_s, u"INSERT"_s, u"shop"_s),
                          grant(u"'app'@'%'"_s, u"SELECT"_s, u"shop"_s),
                          grant(u"'app'@'%'"_s, u"SELECT"_s, u"other"_s)};
    source.mysqlRoles = {{u"ro"_s, u"%"_s, u"app"_s, u"%"_s, u"N"_s, u"N"_s}};
    source.mysqlProxies = {{u"app"_s, u"%"_s, u""_s, u""_s, 0}};
    const QString privileges = u"The imported database privileges did not match their source. "_s;
    const QString unchanged = u"The source data is unchanged."_s;
    const VerifyCase cases[] = {
        {"equal, with extras the source lacks and grants on other databases",
         [](Handoff &d) {
             d.mysqlAccounts.push_back(account(u"zz"_s, u"%"_s));
             d.mysqlGrants.erase(d.mysqlGrants.begin() + 2);
             d.mysqlGrants.push_back(grant(u"'app'@'%'"_s, u"DELETE"_s, u"elsewhere"_s));
             d.mysqlGrants.push_back(grant(u"'zz'@'%'"_s, u"DELETE"_s, u"shop"_s));
         },
         u"accepted"_s},
        {"missing account", [](Handoff &d) { d.mysqlAccounts.pop_back(); },
         u"The imported database account settings did not match their source (identity). "_s + unchanged},
        {"hash and plugin",
         [](Handoff &d) {
             for (Handoff::MySQLAccount &a : d.mysqlAccounts) {
                 a.hash = u"other"_s;
                 a.plugin = u"unix_socket"_s;
             }
         },
         u"The imported database account settings did not match their source (password, plugin). "_s +
             unchanged},
        {"one SELECT revoked", [](Handoff &d) { d.mysqlGrants.erase(d.mysqlGrants.begin() + 1); },
         privileges + u"Missing: SELECT. "_s + unchanged},
        {"added and missing",
         [](Handoff &d) {
             d.mysqlGrants.erase(d.mysqlGrants.begin());
             d.mysqlGrants.push_back(grant(u"'app'@'%'"_s, u"UPDATE"_s));
         },
         privileges + u"Missing: INSERT. Added: UPDATE. "_s + unchanged},
        {"role grant", [](Handoff &d) { d.mysqlRoles[0].admin = u"Y"_s; },
         privileges + u"Role delegation differs. "_s + unchanged},
        {"proxy wins over role",
         [](Handoff &d) {
             d.mysqlRoles.clear();
             d.mysqlProxies.push_back({u"ro"_s, u"%"_s, u""_s, u""_s, 0});
         },
         privileges + u"Proxy delegation differs. "_s + unchanged},
    };
    test::TemporaryDataRoot root;
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(c.label);
        Handoff destination = source;
        c.changeDestination(destination);
        ScriptedServer server;
        server.on(u"SELECT COUNT(*)"_s, u"0"_s);
        QStringList accounts;
        for (const auto &a : destination.mysqlAccounts) {
            accounts << lineOf(a);
        }
        accounts << lineOf(account(u"kiv_import_3f2504e04f8911d3"_s, u"localhost"_s));
        server.on(u"FROM mysql.user u JOIN"_s, accounts.join(u'\n'));
        QStringList grants;
        for (const auto &g : destination.mysqlGrants) {
            grants << lineOf(g);
        }
        server.on(u"SCHEMA_PRIVILEGES"_s, grants.join(u'\n'));
        QStringList roles;
        for (const auto &r : destination.mysqlRoles) {
            roles << lineOf(r);
        }
        server.on(u"roles_mapping"_s, roles.join(u'\n'));
        QStringList proxies;
        for (const auto &p : destination.mysqlProxies) {
            proxies << lineOf(p);
        }
        server.on(u"proxies_priv"_s, proxies.join(u'\n'));
        const ExternalDatabaseCopyTarget target = scriptedTarget(server, ServiceKind::mariaDB, root.path());
        ServiceDatabaseCredentials::installMySQL(u"kiv_import_3f2504e04f8911d3"_s, QString(64, u'A'),
                                                 target.instance, target.root);
        EXPECT_EQ(refusalOf([&] { syncWait(source.verify(target, {u"shop"_s})); }), c.outcome);
        EXPECT_EQ(server.sent().filter(u"VERSION()"_s).size(), 0);
    }
}

TEST(ExternalDatabaseAccountHandoff, PrepareOnMySQLSwitchesToItsOwnIdentityThenReplacesTheAccounts)
{
    Handoff source;
    source.kind = ServiceKind::mysql;
    source.mysqlAccounts = {account(u"app"_s, u"%"_s), account(u"root"_s, u"localhost"_s)};
    source.mysqlProxies = {{u"app"_s, u"%"_s, u"root"_s, u"localhost"_s, 0}};
    ScriptedServer server;
    server.on(u"SELECT COUNT(*)"_s, u"0"_s);
    server.on(u"'lifetime',password_lifetime"_s,
              lineOf(account(u"old"_s, u"%"_s)) + u"\n"_s + lineOf(account(u"root"_s, u"localhost"_s)));
    server.on(u"proxies_priv"_s,
              lineOf(Handoff::MySQLProxyGrant{u"root"_s, u"localhost"_s, u""_s, u""_s, 1}));
    server.on(u"VERSION()"_s, u"8.0.36"_s);
    test::TemporaryDataRoot root;
    const ExternalDatabaseCopyTarget target = scriptedTarget(server, ServiceKind::mysql, root.path());
    syncWait(source.prepare(target));

    const QString name = u"kiv_import_3f2504e04f8911d3"_s;
    const ServiceDatabaseCredentials::Credentials stored =
        ServiceDatabaseCredentials::readMySQL(target.instance, target.root);
    EXPECT_EQ(stored.username, name);
    QStringList changes = server.sent();
    changes.removeIf([](const QString &sql) { return sql.startsWith(u"SELECT "_s); });
    for (QString &change : changes) {
        change.replace(stored.password, u"<password>"_s);
    }
    const QString alterPrefix =
        u"SET SESSION sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', ''); ALTER USER "_s;
    EXPECT_EQ(
        changes,
        (QStringList{
            u"CREATE USER 'kiv_import_3f2504e04f8911d3'@'127.0.0.1' IDENTIFIED BY '<password>'"_s,
            u"GRANT ALL PRIVILEGES ON *.* TO 'kiv_import_3f2504e04f8911d3'@'127.0.0.1' WITH GRANT OPTION"_s,
            u"CREATE USER 'kiv_import_3f2504e04f8911d3'@'localhost' IDENTIFIED BY '<password>'"_s,
            u"GRANT ALL PRIVILEGES ON *.* TO 'kiv_import_3f2504e04f8911d3'@'localhost' WITH GRANT OPTION"_s,
            u"GRANT SET_USER_ID, SYSTEM_USER ON *.* TO 'kiv_import_3f2504e04f8911d3'@'127.0.0.1'"_s,
            u"GRANT SET_USER_ID, SYSTEM_USER ON *.* TO 'kiv_import_3f2504e04f8911d3'@'localhost'"_s,
            u"GRANT PROXY ON 'root'@'localhost' TO 'kiv_import_3f2504e04f8911d3'@'127.0.0.1' WITH GRANT OPTION"_s,
            u"GRANT PROXY ON 'root'@'localhost' TO 'kiv_import_3f2504e04f8911d3'@'localhost' WITH GRANT OPTION"_s,
            u"GRANT PROXY ON ''@'' TO 'kiv_import_3f2504e04f8911d3'@'127.0.0.1' WITH GRANT OPTION"_s,
            u"GRANT PROXY ON ''@'' TO 'kiv_import_3f2504e04f8911d3'@'localhost' WITH GRANT OPTION"_s,
            u"REVOKE PROXY ON ''@'' FROM 'root'@'localhost'"_s,
            u"DROP USER 'old'@'%'"_s,
            u"CREATE USER IF NOT EXISTS 'app'@'%'"_s,
            alterPrefix + u"'app'@'%' IDENTIFIED WITH `mysql_native_password` AS "
                          u"'*0123456789ABCDEF0123456789ABCDEF01234567' ACCOUNT UNLOCK PASSWORD EXPIRE "
                          u"DEFAULT"_s,
            u"REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'app'@'%'"_s,
            u"CREATE USER IF NOT EXISTS 'root'@'localhost'"_s,
            alterPrefix + u"'root'@'localhost' IDENTIFIED WITH `mysql_native_password` AS "
                          u"'*0123456789ABCDEF0123456789ABCDEF01234567' ACCOUNT UNLOCK PASSWORD EXPIRE "
                          u"DEFAULT"_s,
            u"REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'root'@'localhost'"_s,
        }));
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{64}$"_s).match(stored.password).hasMatch());
    // A destination that has its management account already, as every server KIV made has, keeps it.
    syncWait(source.prepare(target));
    EXPECT_EQ(ServiceDatabaseCredentials::readMySQL(target.instance, target.root).password, stored.password);
}

TEST(ExternalDatabaseAccountHandoff, VerifyOnPostgresIgnoresExtraRolesButNotExtraMemberships)
{
    Handoff source;
    source.kind = ServiceKind::postgresql;
    source.pgRoles = {role(u"app"_s), role(u"readers"_s)};
    source.pgMemberships = {{u"readers"_s, u"app"_s, false, std::nullopt, std::nullopt}};
    const QString differs =
        u"The imported PostgreSQL account settings did not match their source. The source data is unchanged."_s;
    struct Case
    {
        const char *label;
        std::function<void(Handoff &)> change;
        QString outcome;
    };
    const Case cases[] = {
        {"extra role", [](Handoff &d) { d.pgRoles.push_back(role(u"zed"_s)); }, u"accepted"_s},
        {"changed limit", [](Handoff &d) { d.pgRoles[0].limit = 3; }, differs},
        {"extra membership",
         [](Handoff &d) {
             d.pgRoles.push_back(role(u"zed"_s));
             d.pgMemberships.push_back({u"readers"_s, u"zed"_s, false, std::nullopt, std::nullopt});
         },
         differs},
    };
    test::TemporaryDataRoot root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Handoff destination = source;
        c.change(destination);
        ScriptedServer server;
        server.on(u"pg_db_role_setting"_s, u"0"_s);
        server.on(u"server_version_num"_s, u"150004"_s);
        QStringList roles;
        for (const auto &r : destination.pgRoles) {
            roles << lineOf(r);
        }
        server.on(u"FROM pg_authid"_s, roles.join(u'\n'));
        QStringList memberships;
        for (const auto &m : destination.pgMemberships) {
            memberships << lineOf(m);
        }
        server.on(u"pg_auth_members"_s, memberships.join(u'\n'));
        EXPECT_EQ(refusalOf([&] {
                      syncWait(
                          source.verify(scriptedTarget(server, ServiceKind::postgresql, root.path()), {}));
                  }),
                  c.outcome);
        EXPECT_TRUE(server.sent()[1].contains(u"AND rolname NOT IN ('kiv', 'kiv_admin')"_s));
    }
}

} // namespace
} // namespace kiv
