// What an inventory may hold before any of it is written into SQL: names plain enough to quote
// safely, and only account settings that can be recreated exactly.
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <QRegularExpression>

#include "core/externaldb/connections/ExternalDatabaseBuiltInAccounts.h"
#include "core/externaldb/copy/HandoffError.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace {

bool matchesWhole(const QString &pattern, const QString &text)
{
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

bool isControlOrFormat(char32_t code)
{
    const QChar::Category category = QChar::category(code);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

bool isYesNo(const QString &flag)
{
    return flag == u"Y" || flag == u"N";
}

const QString identityMessage = u"A database account contains unsupported identity or policy settings."_s;
const QString privilegeMessage = u"A database privilege could not be represented safely."_s;

bool isPreservablePlugin(const QString &plugin, ServiceKind kind)
{
    if (kind == ServiceKind::mysql) {
        return plugin == u"caching_sha2_password" || plugin == u"mysql_native_password" ||
               plugin == u"sha256_password";
    }
    return plugin == u"mysql_native_password" || plugin == u"unix_socket" || plugin.isEmpty();
}

} // namespace

void Handoff::identifier(const QString &name)
{
    bool plain = !name.isEmpty() && name.toUtf8().size() <= 255;
    for (const uint code : name.toUcs4()) {
        plain = plain && !isControlOrFormat(code);
    }
    if (!plain) {
        throw HandoffError(u"An account or privilege name cannot be migrated automatically."_s);
    }
}

void Handoff::validate(const PostgreSQLRole &role)
{
    identifier(role.name);
    if (ExternalDatabaseBuiltInAccounts::isBuiltInPostgresRole(role.name) || role.name == u"kiv" ||
        role.name == u"marlo" || role.limit < -1) {
        throw HandoffError(u"A source PostgreSQL role conflicts with a reserved management identity or has "
                           u"unsupported connection limits."_s);
    }
    if (role.password &&
        !matchesWhole(
            uR"(md5[0-9a-fA-F]{32}|SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+)"_s,
            *role.password)) {
        throw HandoffError(
            u"A PostgreSQL account uses an unsupported password format. Import it with the vendor "
            u"tools."_s);
    }
    if (role.validUntil && *role.validUntil != u"infinity" &&
        !matchesWhole(uR"([0-9: .+\-]{10,64})"_s, *role.validUntil)) {
        throw HandoffError(u"A PostgreSQL password expiry requires a manual account migration."_s);
    }
}

void Handoff::validate(const MySQLAccount &account, ServiceKind kind)
{
    if (!matchesWhole(u"[A-Za-z0-9_.-]{1,80}"_s, account.user)) {
        throw HandoffError(identityMessage);
    }
    const bool mariaDBRole = kind == ServiceKind::mariaDB && account.role == u"Y";
    if (!(account.host.isEmpty() && mariaDBRole) &&
        !matchesWhole(u"[A-Za-z0-9_.:%-]{1,255}"_s, account.host)) {
        throw HandoffError(identityMessage);
    }
    if (!isYesNo(account.locked) || !isYesNo(account.expired) || !isYesNo(account.role) ||
        (account.lifetime && *account.lifetime < 0)) {
        throw HandoffError(identityMessage);
    }
    if (!isPreservablePlugin(account.plugin, kind) || account.hash.toUtf8().size() > 512) {
        throw HandoffError(u"A database account uses an authentication plugin that KIV cannot preserve "
                           u"automatically. Import it with the vendor tools."_s);
    }
    for (const MySQLAuthentication &method :
         account.alternatives.value_or(std::vector<MySQLAuthentication>{})) {
        if (!isPreservablePlugin(method.plugin.value_or(account.plugin), kind) ||
            method.authentication_string.value_or(QString()).toUtf8().size() > 512) {
            throw HandoffError(u"A MariaDB account uses an unsupported authentication method."_s);
        }
    }
    if (account.defaultRole && !account.defaultRole->isEmpty()) {
        identifier(*account.defaultRole);
    }
}

void Handoff::validate(const MySQLGrant &grant)
{
    if (!matchesWhole(u"'[A-Za-z0-9_.-]{1,80}'@'[A-Za-z0-9_.:%-]{0,255}'"_s, grant.grantee) ||
        !matchesWhole(u"[A-Z][A-Z_ ]{0,80}"_s, grant.privilege) ||
        (grant.grantable != u"YES" && grant.grantable != u"NO") ||
        (grant.routine && *grant.routine != u"FUNCTION" && *grant.routine != u"PROCEDURE")) {
        throw HandoffError(privilegeMessage);
    }
    for (const std::optional<QString> *name : {&grant.database, &grant.table, &grant.column}) {
        if (*name) {
            identifier(**name);
        }
    }
}

QString Handoff::grantKey(const MySQLGrant &grant)
{
    const QStringList parts{grant.grantee,
                            grant.database.value_or(QString()),
                            grant.table.value_or(QString()),
                            grant.column.value_or(QString()),
                            grant.routine.value_or(QString()),
                            grant.privilege,
                            grant.grantable};
    return parts.join(QChar(u'\0'));
}

QString Handoff::accountKey(const QString &user, const QString &host)
{
    return u"'"_s + user + u"'@'"_s + host + u"'"_s;
}

bool Handoff::isBuiltInRole(const MySQLAccount &account, ServiceKind kind)
{
    return kind == ServiceKind::mariaDB && account.role == u"Y" &&
           ExternalDatabaseBuiltInAccounts::isBuiltInRole(account.user);
}

} // namespace kiv
