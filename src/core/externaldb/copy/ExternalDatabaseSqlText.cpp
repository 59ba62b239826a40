#include "core/externaldb/copy/ExternalDatabaseSqlText.h"

namespace kiv::ExternalDatabaseSqlText {

using namespace Qt::StringLiterals;

QString literal(const QString &value, ServiceKind kind)
{
    QString inner = value;
    if (kind != ServiceKind::postgresql) {
        inner.replace(u"\\"_s, u"\\\\"_s);
    }
    return u'\'' + inner.replace(u"'"_s, u"''"_s) + u'\'';
}

QString literalList(const QStringList &values, ServiceKind kind)
{
    QStringList quoted;
    for (const QString &value : values) {
        quoted << literal(value, kind);
    }
    return quoted.join(u',');
}

QString postgresIdentifier(const QString &name)
{
    return u'"' + QString(name).replace(u"\""_s, u"\"\""_s) + u'"';
}

QString mysqlIdentifier(const QString &name)
{
    return u'`' + QString(name).replace(u"`"_s, u"``"_s) + u'`';
}

} // namespace kiv::ExternalDatabaseSqlText
