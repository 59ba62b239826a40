#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

QString flag(bool value)
{
    return value ? u"true"_s : u"false"_s;
}

QString required(const nlohmann::json &json, const char *key)
{
    return json.at(key).get<QString>();
}

bool requiredFlag(const nlohmann::json &json, const char *key)
{
    // The JSON library would read 0, 1 and numbers as booleans; a source that prints them is not
    // printing the rows we asked for.
    const nlohmann::json &value = json.at(key);
    if (!value.is_boolean()) {
        throw nlohmann::json::type_error::create(302, std::string("the key ") + key + " is not a boolean",
                                                 &value);
    }
    return value.get<bool>();
}

std::optional<QString> optionalText(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<QString>();
}

std::optional<std::int64_t> optionalCount(const nlohmann::json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    const bool fits =
        found->is_number_integer() &&
        !(found->is_number_unsigned() &&
          found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
        throw nlohmann::json::type_error::create(
            302, std::string("the key ") + key + " is not a 64-bit integer", &*found);
    }
    return found->get<std::int64_t>();
}

void appendSorted(QStringList &lines, QStringList group)
{
    // UTF-8 byte order is code-point order; QString's own order compares UTF-16 units, which puts
    // characters beyond the basic plane before some within it.
    std::sort(group.begin(), group.end(),
              [](const QString &left, const QString &right) { return left.toUtf8() < right.toUtf8(); });
    lines += group;
}

} // namespace

QString ExternalDatabaseCopyGrant::signature() const
{
    return QStringList{grantee,   database,       table.value_or(QString()), column.value_or(QString()),
                       privilege, flag(grantable)}
        .join(u'|');
}

QString ExternalDatabaseCopyMetadata::compatibilitySignature() const
{
    QStringList lines{identity};
    appendSorted(lines, schemas);
    QStringList group;
    for (const ExternalDatabaseCopyRole &role : roles) {
        group << role.name + u'|' + flag(role.inherit);
    }
    appendSorted(lines, std::exchange(group, {}));
    for (const ExternalDatabaseCopyMembership &membership : memberships) {
        group << membership.role + u'|' + membership.member + u'|' + flag(membership.admin);
    }
    appendSorted(lines, std::exchange(group, {}));
    for (const ExternalDatabaseCopyAccount &account : accounts) {
        group << u'\'' + account.user + u"'@'"_s + account.host + u'\'';
    }
    appendSorted(lines, std::exchange(group, {}));
    for (const ExternalDatabaseCopyGrant &grant : grants) {
        group << grant.signature();
    }
    appendSorted(lines, std::exchange(group, {}));
    for (const ExternalDatabaseCopyExtension &extension : extensions) {
        group << extension.database + u'|' + extension.name + u'|' + extension.version;
    }
    appendSorted(lines, std::exchange(group, {}));
    return lines.join(u'\n');
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyTable &table)
{
    json = {
        {"database", table.database}, {"schema", table.schema}, {"table", table.table}, {"kind", table.kind}};
    if (table.count) {
        json["count"] = *table.count;
    }
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyTable &table)
{
    table = {required(json, "database"), required(json, "schema"), required(json, "table"),
             required(json, "kind"), optionalCount(json, "count")};
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyRole &role)
{
    json = {{"name", role.name}, {"inherit", role.inherit}};
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyRole &role)
{
    role = {required(json, "name"), requiredFlag(json, "inherit")};
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyMembership &membership)
{
    json = {{"role", membership.role}, {"member", membership.member}, {"admin", membership.admin}};
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyMembership &membership)
{
    membership = {required(json, "role"), required(json, "member"), requiredFlag(json, "admin")};
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyAccount &account)
{
    json = {{"user", account.user}, {"host", account.host}};
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyAccount &account)
{
    account = {required(json, "user"), required(json, "host")};
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyGrant &grant)
{
    json = {{"grantee", grant.grantee},
            {"database", grant.database},
            {"privilege", grant.privilege},
            {"grantable", grant.grantable}};
    if (grant.table) {
        json["table"] = *grant.table;
    }
    if (grant.column) {
        json["column"] = *grant.column;
    }
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyGrant &grant)
{
    grant = {required(json, "grantee"),    required(json, "database"),  optionalText(json, "table"),
             optionalText(json, "column"), required(json, "privilege"), requiredFlag(json, "grantable")};
}

void to_json(nlohmann::json &json, const ExternalDatabaseCopyExtension &extension)
{
    json = {{"database", extension.database}, {"name", extension.name}, {"version", extension.version}};
}

void from_json(const nlohmann::json &json, ExternalDatabaseCopyExtension &extension)
{
    extension = {required(json, "database"), required(json, "name"), required(json, "version")};
}

} // namespace kiv
