#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"

namespace kiv {

using namespace Qt::StringLiterals;
using Handoff = ExternalDatabaseAccountHandoff;

namespace {

template <typename T> void putOptional(nlohmann::json &json, const char *key, const std::optional<T> &value)
{
    if (value) {
        json[key] = *value;
    }
}

/// A missing key and null both read as absent; any other value must have the field's type.
template <typename T> void getOptional(const nlohmann::json &json, const char *key, std::optional<T> &value)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        value.reset();
        return;
    }
    value = found->template get<T>();
}

/// Booleans, integers and texts must have their JSON type; nlohmann would otherwise convert
/// between numbers and booleans silently.
bool boolean(const nlohmann::json &json, const char *key)
{
    const nlohmann::json &value = json.at(key);
    if (!value.is_boolean()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be boolean for ") + key, &value);
    }
    return value.get<bool>();
}

std::int64_t integer(const nlohmann::json &json, const char *key)
{
    const nlohmann::json &value = json.at(key);
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be an integer for ") + key,
                                                 &value);
    }
    return value.get<std::int64_t>();
}

QString text(const nlohmann::json &json, const char *key)
{
    const nlohmann::json &value = json.at(key);
    if (!value.is_string()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be a string for ") + key,
                                                 &value);
    }
    return value.get<QString>();
}

} // namespace

void to_json(nlohmann::json &json, const Handoff::PostgreSQLRole &role)
{
    json = nlohmann::json::object();
    json["name"] = role.name;
    json["superuser"] = role.superuser;
    json["inherit"] = role.inherit;
    json["createRole"] = role.createRole;
    json["createDB"] = role.createDB;
    json["login"] = role.login;
    json["replication"] = role.replication;
    json["bypassRLS"] = role.bypassRLS;
    json["limit"] = role.limit;
    putOptional(json, "password", role.password);
    putOptional(json, "validUntil", role.validUntil);
}

void from_json(const nlohmann::json &json, Handoff::PostgreSQLRole &role)
{
    role.name = text(json, "name");
    role.superuser = boolean(json, "superuser");
    role.inherit = boolean(json, "inherit");
    role.createRole = boolean(json, "createRole");
    role.createDB = boolean(json, "createDB");
    role.login = boolean(json, "login");
    role.replication = boolean(json, "replication");
    role.bypassRLS = boolean(json, "bypassRLS");
    role.limit = integer(json, "limit");
    getOptional(json, "password", role.password);
    getOptional(json, "validUntil", role.validUntil);
}

void to_json(nlohmann::json &json, const Handoff::PostgreSQLMembership &membership)
{
    json = nlohmann::json::object();
    json["role"] = membership.role;
    json["member"] = membership.member;
    json["admin"] = membership.admin;
    putOptional(json, "inherit", membership.inherit);
    putOptional(json, "set", membership.set);
}

void from_json(const nlohmann::json &json, Handoff::PostgreSQLMembership &membership)
{
    membership.role = text(json, "role");
    membership.member = text(json, "member");
    membership.admin = boolean(json, "admin");
    getOptional(json, "inherit", membership.inherit);
    getOptional(json, "set", membership.set);
}

void to_json(nlohmann::json &json, const Handoff::MySQLAuthentication &method)
{
    json = nlohmann::json::object();
    putOptional(json, "plugin", method.plugin);
    putOptional(json, "authentication_string", method.authentication_string);
}

void from_json(const nlohmann::json &json, Handoff::MySQLAuthentication &method)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "an authentication method must be an object", &json);
    }
    getOptional(json, "plugin", method.plugin);
    getOptional(json, "authentication_string", method.authentication_string);
}

void to_json(nlohmann::json &json, const Handoff::MySQLAccount &account)
{
    json = nlohmann::json::object();
    json["user"] = account.user;
    json["host"] = account.host;
    json["plugin"] = account.plugin;
    json["hash"] = account.hash;
    json["locked"] = account.locked;
    json["expired"] = account.expired;
    putOptional(json, "lifetime", account.lifetime);
    json["role"] = account.role;
    putOptional(json, "defaultRole", account.defaultRole);
    putOptional(json, "alternatives", account.alternatives);
}

void from_json(const nlohmann::json &json, Handoff::MySQLAccount &account)
{
    account.user = text(json, "user");
    account.host = text(json, "host");
    account.plugin = text(json, "plugin");
    account.hash = text(json, "hash");
    account.locked = text(json, "locked");
    account.expired = text(json, "expired");
    getOptional(json, "lifetime", account.lifetime);
    account.role = text(json, "role");
    getOptional(json, "defaultRole", account.defaultRole);
    getOptional(json, "alternatives", account.alternatives);
}

void to_json(nlohmann::json &json, const Handoff::MySQLGrant &grant)
{
    json = nlohmann::json::object();
    json["grantee"] = grant.grantee;
    putOptional(json, "database", grant.database);
    putOptional(json, "table", grant.table);
    putOptional(json, "column", grant.column);
    putOptional(json, "routine", grant.routine);
    json["privilege"] = grant.privilege;
    json["grantable"] = grant.grantable;
}

void from_json(const nlohmann::json &json, Handoff::MySQLGrant &grant)
{
    grant.grantee = text(json, "grantee");
    getOptional(json, "database", grant.database);
    getOptional(json, "table", grant.table);
    getOptional(json, "column", grant.column);
    getOptional(json, "routine", grant.routine);
    grant.privilege = text(json, "privilege");
    grant.grantable = text(json, "grantable");
}

void to_json(nlohmann::json &json, const Handoff::MySQLRoleGrant &grant)
{
    json = nlohmann::json::object();
    json["roleUser"] = grant.roleUser;
    json["roleHost"] = grant.roleHost;
    json["memberUser"] = grant.memberUser;
    json["memberHost"] = grant.memberHost;
    json["admin"] = grant.admin;
    json["isDefault"] = grant.isDefault;
}

void from_json(const nlohmann::json &json, Handoff::MySQLRoleGrant &grant)
{
    grant.roleUser = text(json, "roleUser");
    grant.roleHost = text(json, "roleHost");
    grant.memberUser = text(json, "memberUser");
    grant.memberHost = text(json, "memberHost");
    grant.admin = text(json, "admin");
    grant.isDefault = text(json, "isDefault");
}

void to_json(nlohmann::json &json, const Handoff::MySQLProxyGrant &proxy)
{
    json = nlohmann::json::object();
    json["user"] = proxy.user;
    json["host"] = proxy.host;
    json["proxiedUser"] = proxy.proxiedUser;
    json["proxiedHost"] = proxy.proxiedHost;
    json["grantable"] = proxy.grantable;
}

void from_json(const nlohmann::json &json, Handoff::MySQLProxyGrant &proxy)
{
    proxy.user = text(json, "user");
    proxy.host = text(json, "host");
    proxy.proxiedUser = text(json, "proxiedUser");
    proxy.proxiedHost = text(json, "proxiedHost");
    proxy.grantable = integer(json, "grantable");
}

void to_json(nlohmann::json &json, const Handoff &inventory)
{
    json = nlohmann::json::object();
    json["kind"] = rawValue(inventory.kind);
    json["pgRoles"] = inventory.pgRoles;
    json["pgMemberships"] = inventory.pgMemberships;
    json["mysqlAccounts"] = inventory.mysqlAccounts;
    json["mysqlGrants"] = inventory.mysqlGrants;
    json["mysqlRoles"] = inventory.mysqlRoles;
    json["mysqlProxies"] = inventory.mysqlProxies;
    putOptional(json, "pgAuthPolicy", inventory.pgAuthPolicy);
}

void from_json(const nlohmann::json &json, Handoff &inventory)
{
    const std::optional<ServiceKind> kind = serviceKindFromRawValue(text(json, "kind"));
    if (!kind ||
        (*kind != ServiceKind::mysql && *kind != ServiceKind::mariaDB && *kind != ServiceKind::postgresql)) {
        throw KIVError(u"This database engine does not support account handoff."_s);
    }
    inventory.kind = *kind;
    json.at("pgRoles").get_to(inventory.pgRoles);
    json.at("pgMemberships").get_to(inventory.pgMemberships);
    json.at("mysqlAccounts").get_to(inventory.mysqlAccounts);
    json.at("mysqlGrants").get_to(inventory.mysqlGrants);
    json.at("mysqlRoles").get_to(inventory.mysqlRoles);
    json.at("mysqlProxies").get_to(inventory.mysqlProxies);
    getOptional(json, "pgAuthPolicy", inventory.pgAuthPolicy);
}

QString Handoff::fingerprint() const
{
    QByteArray bytes;
    try {
        // nlohmann's objects keep their keys sorted, and dump() without indent is compact.
        bytes = QByteArray::fromStdString(nlohmann::json(*this).dump());
    } catch (const std::exception &) {
        bytes.clear();
    }
    return Sha256::hexDigest(bytes);
}

bool Handoff::requiresMySQLNativePassword() const
{
    if (kind != ServiceKind::mysql) {
        return false;
    }
    return std::any_of(mysqlAccounts.begin(), mysqlAccounts.end(), [](const MySQLAccount &account) {
        return account.plugin == u"mysql_native_password";
    });
}

} // namespace kiv
