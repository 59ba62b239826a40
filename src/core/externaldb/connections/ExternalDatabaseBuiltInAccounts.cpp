#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"

namespace kiv {

using namespace Qt::StringLiterals;

QString ExternalDatabaseBuiltInAccounts::sqlList()
{
    // The empty name is an anonymous account: an installer's, for its test database.
    return u"'mysql.infoschema','mysql.session','mysql.sys','mariadb.sys',''"_s;
}

bool ExternalDatabaseBuiltInAccounts::isBuiltInRole(const QString &name)
{
    return name.compare(u"PUBLIC"_s, Qt::CaseInsensitive) == 0;
}

bool ExternalDatabaseBuiltInAccounts::isBuiltInPostgresRole(const QString &name)
{
    return name.startsWith(u"pg_"_s);
}

QString ExternalDatabaseBuiltInAccounts::postgresRoleIsOwn(const QString &column)
{
    // The same prefix as isBuiltInPostgresRole, as the server compares it.
    return column + u" !~ '^pg_'"_s;
}

} // namespace kiv
