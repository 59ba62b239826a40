#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"

#include <algorithm>

#include <QRegularExpression>

#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"
#include "core/foundation/KIVError.h"

namespace kiv::ExternalDatabaseCopyPolicy {

using namespace Qt::StringLiterals;

namespace {

QRegularExpression whole(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

const QStringList &systemDatabases(ServiceKind kind)
{
    static const QStringList postgres{u"template0"_s, u"template1"_s};
    static const QStringList mysql{u"mysql"_s, u"sys"_s, u"information_schema"_s, u"performance_schema"_s};
    return kind == ServiceKind::postgresql ? postgres : mysql;
}

} // namespace

std::vector<std::string> recordLines(const QString &output, std::size_t maximum)
{
    const QStringList lines = output.split(u'\n', Qt::SkipEmptyParts);
    if (std::size_t(lines.size()) > maximum) {
        throw KIVError(
            u"This database inventory is too large for an automatic copy. Use the vendor’s tools for "
            u"this server."_s);
    }
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const QString &line : lines) {
        texts.push_back(line.toStdString());
    }
    return texts;
}

const std::set<QString> &postgresBundledExtensions()
{
    static const std::set<QString> names{
        u"plpgsql"_s,    u"uuid-ossp"_s,       u"pgcrypto"_s,
        u"hstore"_s,     u"citext"_s,          u"btree_gin"_s,
        u"btree_gist"_s, u"intarray"_s,        u"ltree"_s,
        u"unaccent"_s,   u"pg_trgm"_s,         u"tablefunc"_s,
        u"cube"_s,       u"earthdistance"_s,   u"isn"_s,
        u"xml2"_s,       u"fuzzystrmatch"_s,   u"dict_int"_s,
        u"dict_xsyn"_s,  u"tsm_system_rows"_s, u"tsm_system_time"_s,
        u"bloom"_s,      u"pgrowlocks"_s,      u"pgstattuple"_s,
        u"pg_surgery"_s, u"pg_prewarm"_s,      u"pg_visibility"_s,
    };
    return names;
}

const std::set<QString> &mysqlPrivileges(ServiceKind kind)
{
    static const std::set<QString> names{
        u"SELECT"_s,        u"INSERT"_s,     u"UPDATE"_s,      u"DELETE"_s,    u"CREATE"_s,
        u"DROP"_s,          u"REFERENCES"_s, u"INDEX"_s,       u"ALTER"_s,     u"CREATE TEMPORARY TABLES"_s,
        u"LOCK TABLES"_s,   u"EXECUTE"_s,    u"CREATE VIEW"_s, u"SHOW VIEW"_s, u"CREATE ROUTINE"_s,
        u"ALTER ROUTINE"_s, u"EVENT"_s,      u"TRIGGER"_s,
    };
    // MariaDB's ALL on a database also holds these (DELETE HISTORY since 10.3, SHOW CREATE ROUTINE
    // since 11.3), so the most common application account lists them.
    static const std::set<QString> mariaDB = [] {
        std::set<QString> all = names;
        all.insert(u"DELETE HISTORY"_s);
        all.insert(u"SHOW CREATE ROUTINE"_s);
        return all;
    }();
    return kind == ServiceKind::mariaDB ? mariaDB : names;
}

QStringList validateDatabases(const QStringList &databases, ServiceKind kind)
{
    QStringList sorted = databases;
    if (sorted.isEmpty() || sorted.size() > 100 || sorted.removeDuplicates() != 0) {
        throw KIVError(u"Select between 1 and 100 databases to copy."_s);
    }
    static const QRegularExpression plainName = whole(u"[A-Za-z_][A-Za-z0-9_$-]{0,62}"_s);
    for (const QString &name : databases) {
        if (!plainName.match(name).hasMatch() || systemDatabases(kind).contains(name.toLower())) {
            throw KIVError(u"The database ‘"_s + name +
                           u"’ requires a manual vendor-tool copy. System databases and names containing "
                           u"connection syntax are not imported."_s);
        }
    }
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

QString numericVersion(const QString &version)
{
    static const QRegularExpression number(u"[0-9]+\\.[0-9]+(?:\\.[0-9]+)?"_s);
    const QRegularExpressionMatch match = number.match(version);
    if (!match.hasMatch()) {
        throw KIVError(u"The source did not report a supported database version."_s);
    }
    return match.captured();
}

QString compatibilityLine(const QString &version, ServiceKind kind)
{
    if (kind != ServiceKind::mysql && kind != ServiceKind::mariaDB && kind != ServiceKind::postgresql) {
        throw KIVError(u"Copying is available for MySQL, MariaDB, and PostgreSQL."_s);
    }
    const bool namesMariaDB = version.contains(u"mariadb"_s, Qt::CaseInsensitive);
    const bool engineDiffers =
        (kind == ServiceKind::mysql && namesMariaDB) ||
        (kind == ServiceKind::mariaDB && !namesMariaDB &&
         !std::all_of(version.begin(), version.end(), [](QChar c) { return c.isNumber() || c == u'.'; }));
    if (engineDiffers) {
        throw KIVError(u"The detected server engine differs from the selected connection. Correct the engine "
                       u"before copying."_s);
    }
    const QStringList parts = numericVersion(version).split(u'.');
    const QString line = kind == ServiceKind::postgresql ? parts[0] : parts[0] + u'.' + parts[1];
    if (!versions(kind).contains(line)) {
        throw KIVError(
            u"KIV cannot copy "_s + title(kind) + u' ' + line +
            u" yet. Use this existing server directly, or migrate with the database vendor’s tools."_s);
    }
    return line;
}

namespace {

[[noreturn]] void refuseAccountName()
{
    throw KIVError(u"A database account has a name that requires a manual vendor-tool copy. You can still "
                   u"connect to this server directly."_s);
}

bool isPlainUser(const QString &name)
{
    static const QRegularExpression user = whole(u"[A-Za-z0-9_.-]{1,80}"_s);
    return user.match(name).hasMatch();
}

} // namespace

void validateAccount(const ExternalDatabaseCopyAccount &account)
{
    static const QRegularExpression host = whole(u"[A-Za-z0-9_.:%-]{1,255}"_s);
    if (!isPlainUser(account.user) || !host.match(account.host).hasMatch()) {
        refuseAccountName();
    }
}

void validateRole(const QString &name)
{
    if (!isPlainUser(name)) {
        refuseAccountName();
    }
}

} // namespace kiv::ExternalDatabaseCopyPolicy
