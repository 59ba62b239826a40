#include "core/services/processes/PostgresRoles.h"

#include <QFileInfo>
#include <QStringList>

#include "core/foundation/KIVError.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/processes/ServiceReadiness.h"

namespace kiv::PostgresRoles {

using namespace Qt::StringLiterals;

namespace {

/// The mark of a finished hand-over, on the superuser: kept with the data, so that a copied or
/// restored data folder says for itself where it stands.
const QString handedOver = u"KIV superuser. The databases belong to the management role."_s;
/// The first line of rules carried from another server (PostgresAuthPolicy::contents).
const QByteArray carriedHeader = "# KIV management is local.";

QString identifier(QString name)
{
    return u'"' + name.replace(u'"', u"\"\""_s) + u'"';
}

QString literal(QString text)
{
    return u'\'' + text.replace(u'\'', u"''"_s) + u'\'';
}

ProcessRunner::Request request(const ServiceInstance &instance, const QString &executable,
                               const QString &database, const QString &user, const QString &sql)
{
    ProcessRunner::Request query = superuserQuery(instance, executable, database, sql);
    query.environment[u"PGUSER"_s] = user;
    // Handing over a large database alters every one of its objects.
    query.timeout = 300;
    return query;
}

QCoro::Task<QString> run(ServiceInstance instance, QString executable, QString database, QString user,
                         QString sql, CancellationToken cancel)
{
    const ProcessResult result =
        co_await ProcessRunner::run(request(instance, executable, database, user, sql), cancel);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

/// Every object of one database that the superuser owns and a site made, given to `owner`. What
/// belongs to an extension stays with it, and what follows its table (sequences of a column,
/// indexes, row types) moves with the table.
QString objectHandover(const QString &admin, const QString &owner)
{
    const QString member = u"NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = '%1'::regclass "
                           u"AND d.objid = %2 AND d.deptype IN ('e', 'a', 'i'))"_s;
    return u"DO $kiv$ DECLARE item record; admin oid := (SELECT oid FROM pg_roles WHERE rolname = "_s +
           literal(admin) + u"); BEGIN FOR item IN "_s +
           u"SELECT format('ALTER SCHEMA %I OWNER TO %I', n.nspname, "_s + literal(owner) +
           u") AS statement FROM pg_namespace n WHERE n.nspowner = admin AND n.oid >= 16384 AND "_s +
           member.arg(u"pg_namespace"_s, u"n.oid"_s) +
           u" UNION ALL SELECT format('ALTER %s %s OWNER TO %I', CASE c.relkind WHEN 'v' THEN 'VIEW' "
           u"WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'f' THEN 'FOREIGN TABLE' WHEN 'S' THEN 'SEQUENCE' "
           u"ELSE 'TABLE' END, c.oid::regclass, "_s +
           literal(owner) +
           u") FROM pg_class c WHERE c.relowner = admin AND c.oid >= 16384 AND c.relkind IN ('r', 'p', "
           u"'v', 'm', 'f', 'S') AND "_s +
           member.arg(u"pg_class"_s, u"c.oid"_s) +
           u" UNION ALL SELECT format('ALTER ROUTINE %s OWNER TO %I', p.oid::regprocedure, "_s +
           literal(owner) + u") FROM pg_proc p WHERE p.proowner = admin AND p.oid >= 16384 AND "_s +
           member.arg(u"pg_proc"_s, u"p.oid"_s) +
           u" UNION ALL SELECT format('ALTER %s %s OWNER TO %I', CASE t.typtype WHEN 'd' THEN 'DOMAIN' "
           u"ELSE 'TYPE' END, t.oid::regtype, "_s +
           literal(owner) +
           u") FROM pg_type t WHERE t.typowner = admin AND t.oid >= 16384 AND t.typtype IN ('c', 'd', "
           u"'e', 'r') AND (t.typtype <> 'c' OR (SELECT relkind FROM pg_class WHERE oid = t.typrelid) = "
           u"'c') AND "_s +
           member.arg(u"pg_type"_s, u"t.oid"_s) +
           u" UNION ALL SELECT format('ALTER LARGE OBJECT %s OWNER TO %I', l.oid, "_s + literal(owner) +
           u") FROM pg_largeobject_metadata l WHERE l.lomowner = admin"_s +
           u" LOOP EXECUTE item.statement; END LOOP; END $kiv$"_s;
}

/// Whether a loopback rule lets a role other than the management role in without a password, as
/// the earlier design's rules (the initialiser's trust for everyone) did. Rules the user tightened
/// by hand are kept.
bool trustsOthersOnLoopback(const QByteArray &rules, const QString &managedUsername)
{
    for (const QByteArray &line : rules.split('\n')) {
        const qsizetype comment = line.indexOf('#');
        const QList<QByteArray> fields = (comment < 0 ? line : line.left(comment)).simplified().split(' ');
        if (fields.size() >= 5 && fields[0].startsWith("host") && fields.mid(3).contains("trust") &&
            fields[2] != managedUsername.toUtf8() && fields[2] != identifier(managedUsername).toUtf8()) {
            return true;
        }
    }
    return false;
}

} // namespace

QString superuser(const QString &managedUsername)
{
    return managedUsername + u"_admin"_s;
}

QStringList superuserRules(const QString &managedUsername)
{
    const QString name = identifier(superuser(managedUsername));
    return {u"local all "_s + name + u" trust"_s, u"host all "_s + name + u" all reject"_s};
}

QByteArray accessRules(const QString &managedUsername)
{
    const QString name = identifier(managedUsername);
    QStringList lines = {u"# The socket folder is open to this instance's own account only."_s};
    lines << superuserRules(managedUsername);
    lines << u"local all all trust"_s
          << u"# Loopback without a password is for the management role, which is no superuser."_s
          << u"host all "_s + name + u" 127.0.0.1/32 trust"_s << u"host all "_s + name + u" ::1/128 trust"_s
          << u"host all all 127.0.0.1/32 md5"_s << u"host all all ::1/128 md5"_s;
    return (lines.join(u'\n') + u'\n').toUtf8();
}

std::optional<QByteArray> updatedAccessRules(const QByteArray &current, const QString &managedUsername)
{
    if (!current.startsWith(carriedHeader) && trustsOthersOnLoopback(current, managedUsername)) {
        return accessRules(managedUsername);
    }
    QList<QByteArray> lines = current.split('\n');
    bool changed = false;
    qsizetype position = current.startsWith(carriedHeader) ? 1 : 0;
    for (const QString &rule : superuserRules(managedUsername)) {
        if (!lines.contains(rule.toUtf8())) {
            lines.insert(position, rule.toUtf8());
            changed = true;
        }
        ++position;
    }
    return changed ? std::optional<QByteArray>(lines.join('\n')) : std::nullopt;
}

EnvironmentMap superuserLogin(const ServiceInstance &instance)
{
    return {{u"PGHOST"_s, ServiceLaunch::socketDirectory(instance)},
            {u"PGPORT"_s, QString::number(instance.port)},
            {u"PGUSER"_s, superuser(instance.managedUsername)}};
}

ProcessRunner::Request superuserQuery(const ServiceInstance &instance, const QString &executable,
                                      const QString &database, const QString &sql)
{
    ProcessRunner::Request query = ServiceReadiness::postgresQuery(instance, executable, database, sql);
    for (const auto &[name, value] : superuserLogin(instance)) {
        query.environment[name] = value;
    }
    return query;
}

QCoro::Task<> secure(ServiceInstance instance, QString executable, CancellationToken cancel)
{
    const QString managed = instance.managedUsername;
    const QString admin = superuser(managed);
    const QString state = co_await run(
        instance, executable, u"postgres"_s, managed,
        u"SELECT r.rolsuper::text || '|' || coalesce((SELECT shobj_description(a.oid, 'pg_authid') FROM "
        u"pg_roles a WHERE a.rolname = "_s +
            literal(admin) + u"), '') FROM pg_roles r WHERE r.rolname = current_user"_s,
        cancel);
    if (state.startsWith(u"true|"_s)) {
        // The initialiser's superuser is the server's first role, which must stay a superuser: it
        // takes the superuser's name, and the management role is made again beside it. A session
        // may not rename its own role, so a passing role does it, all in one transaction.
        const QString passing = identifier(admin + u"_handover"_s);
        co_await run(instance, executable, u"postgres"_s, managed,
                     u"CREATE ROLE "_s + passing + u" SUPERUSER NOLOGIN; SET SESSION AUTHORIZATION "_s +
                         passing + u"; ALTER ROLE "_s + identifier(managed) + u" RENAME TO "_s +
                         identifier(admin) + u"; CREATE ROLE "_s + identifier(managed) +
                         u" LOGIN CREATEDB; RESET SESSION AUTHORIZATION; DROP ROLE "_s + passing + u';',
                     cancel);
    } else if (state == u"false|"_s + handedOver) {
        co_return;
    } else if (!state.startsWith(u"false|"_s)) {
        throw KIVError(u"The PostgreSQL role "_s + managed + u" is missing from this server."_s);
    }
    const QString databases = co_await run(
        instance, executable, u"postgres"_s, admin,
        u"SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname"_s,
        cancel);
    co_await run(instance, executable, u"postgres"_s, admin,
                 u"DO $kiv$ DECLARE item record; BEGIN FOR item IN SELECT datname FROM pg_database WHERE "
                 u"NOT datistemplate AND datdba = (SELECT oid FROM pg_roles WHERE rolname = "_s +
                     literal(admin) +
                     u") LOOP EXECUTE format('ALTER DATABASE %I OWNER TO %I', item.datname, "_s +
                     literal(managed) + u"); END LOOP; END $kiv$"_s,
                 cancel);
    const QString handover = objectHandover(admin, managed);
    for (const QString &database : databases.split(u'\n', Qt::SkipEmptyParts)) {
        co_await run(instance, executable, database, admin, handover, cancel);
    }
    co_await run(instance, executable, u"postgres"_s, admin,
                 u"COMMENT ON ROLE "_s + identifier(admin) + u" IS "_s + literal(handedOver), cancel);
}

} // namespace kiv::PostgresRoles
