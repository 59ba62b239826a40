#include "core/externaldb/copy/ExternalDatabaseBuiltInAccounts.h"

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

} // namespace kiv
