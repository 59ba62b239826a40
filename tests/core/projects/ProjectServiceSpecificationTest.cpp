#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectDecodingError.h"
#include "core/projects/ProjectEnvironmentReference.h"
#include "core/projects/ProjectServiceSpecification.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString identifierMessage = QStringLiteral(
    "Service IDs must start with a lowercase letter and contain at most 40 letters, numbers, underscores or "
    "hyphens.");
const QString databaseMessage = QStringLiteral(
    "Choose a new project database name using letters, numbers and underscores, not an engine's system "
    "database.");
const QString unknownKeyMessage = QStringLiteral(
    "Unknown service settings are not accepted. Service entries support id, kind, version, database and "
    "autoStart.");

/// "ok", the refusal's sentence, or "decoding" for a value of the wrong type or an unknown kind.
QString outcome(const std::string &entry)
{
    try {
        nlohmann::json::parse(entry).get<ProjectServiceSpecification>();
        return QStringLiteral("ok");
    } catch (const KIVError &error) {
        return error.message();
    } catch (const ProjectDecodingError &) {
        return QStringLiteral("decoding");
    }
}

TEST(ProjectServiceSpecification, DecodesAndValidatesEntries)
{
    const std::string letters63(63, 'a');
    const struct
    {
        const char *label;
        std::string entry;
        QString expected;
    } cases[] = {
        {"id and kind only", R"({"id": "db", "kind": "mysql"})", u"ok"_s},
        {"null version", R"({"id": "db", "kind": "mysql", "version": null})", u"ok"_s},
        {"offered version", R"({"id": "db", "kind": "mariaDB", "version": "11.4"})", u"ok"_s},
        {"lower-case default", R"({"id": "db", "kind": "mysql", "version": "default"})",
         u"MySQL default is not an available KIV service version."_s},
        {"version not offered", R"({"id": "cache", "kind": "redis", "version": "7.4"})",
         u"Redis 7.4 is not an available KIV service version."_s},
        {"key spelled Version", R"({"id": "db", "kind": "mysql", "Version": "8.4"})", unknownKeyMessage},
        {"extra key port", R"({"id": "db", "kind": "mysql", "port": 3306})", unknownKeyMessage},
        {"unknown key before a wrong value", R"({"id": 1, "kind": "mysql", "name": "x"})", unknownKeyMessage},
        {"kind MariaDB", R"({"id": "db", "kind": "MariaDB"})", u"decoding"_s},
        {"missing kind", R"({"id": "db"})", u"decoding"_s},
        {"id of another type", R"({"id": 5, "kind": "mysql"})", u"decoding"_s},
        {"one letter", R"({"id": "a", "kind": "redis"})", u"ok"_s},
        {"hyphen and underscore", R"({"id": "a-b_c", "kind": "redis"})", u"ok"_s},
        {"40 characters", R"({"id": ")" + std::string(40, 'a') + R"(", "kind": "redis"})", u"ok"_s},
        {"41 characters", R"({"id": ")" + std::string(41, 'a') + R"(", "kind": "redis"})", identifierMessage},
        {"upper case", R"({"id": "DB", "kind": "redis"})", identifierMessage},
        {"leading digit", R"({"id": "1db", "kind": "redis"})", identifierMessage},
        {"leading underscore", R"({"id": "_db", "kind": "redis"})", identifierMessage},
        {"empty", R"({"id": "", "kind": "redis"})", identifierMessage},
        {"bad id and bad version", R"({"id": "DB", "kind": "redis", "version": "7.4"})", identifierMessage},
        {"database", R"({"id": "db", "kind": "postgresql", "database": "app_db"})", u"ok"_s},
        {"63-character database", R"({"id": "db", "kind": "mysql", "database": ")" + letters63 + R"("})",
         u"ok"_s},
        {"64-character database", R"({"id": "db", "kind": "mysql", "database": "a)" + letters63 + R"("})",
         databaseMessage},
        {"database with underscore first", R"({"id": "db", "kind": "mysql", "database": "_db"})",
         databaseMessage},
        {"database with hyphen", R"({"id": "db", "kind": "mysql", "database": "app-db"})", databaseMessage},
        {"system database in other case", R"({"id": "db", "kind": "mongodb", "database": "Admin"})",
         databaseMessage},
        {"information_schema", R"({"id": "db", "kind": "mariaDB", "database": "information_schema"})",
         databaseMessage},
        {"database on redis", R"({"id": "cache", "kind": "redis", "database": "app"})", databaseMessage},
        {"database on mailpit", R"({"id": "mail", "kind": "mailpit", "database": "app"})", databaseMessage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(c.entry), c.expected);
    }

    const auto service =
        nlohmann::json::parse(R"({"id": "db", "kind": "mysql"})").get<ProjectServiceSpecification>();
    EXPECT_EQ(service,
              (ProjectServiceSpecification{u"db"_s, ServiceKind::mysql, u"Default"_s, std::nullopt, false}));
    EXPECT_EQ(nlohmann::json(service).dump(),
              R"({"autoStart":false,"id":"db","kind":"mysql","version":"Default"})");
}

TEST(ProjectServiceSpecification, OffersTheConnectionFactsOfItsKind)
{
    using Fields = std::set<QString>;
    const Fields base{u"host"_s, u"port"_s, u"url"_s};
    const Fields credentials{u"host"_s, u"port"_s, u"url"_s, u"username"_s, u"password"_s};
    const struct
    {
        ServiceKind kind;
        std::optional<QString> database;
        Fields expected;
    } cases[] = {
        {ServiceKind::postgresql, std::nullopt, credentials},
        {ServiceKind::postgresql,
         u"app"_s,
         {u"host"_s, u"port"_s, u"url"_s, u"username"_s, u"password"_s, u"database"_s}},
        {ServiceKind::mongodb, u"app"_s, {u"host"_s, u"port"_s, u"url"_s, u"database"_s}},
        {ServiceKind::redis, std::nullopt, base},
        {ServiceKind::memcached, std::nullopt, base},
        {ServiceKind::typesense, std::nullopt, {u"host"_s, u"port"_s, u"url"_s, u"apiKey"_s}},
        {ServiceKind::mailpit,
         std::nullopt,
         {u"host"_s, u"port"_s, u"url"_s, u"username"_s, u"password"_s, u"smtpPort"_s}},
        {ServiceKind::rustfs, std::nullopt, credentials},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(rawValue(c.kind).toStdString());
        const ProjectServiceSpecification service{u"s"_s, c.kind, u"Default"_s, c.database, false};
        EXPECT_EQ(service.placeholderFields(), c.expected);
    }
}

TEST(ProjectEnvironmentReference, ParsesOnlyAWholeTwoPieceReference)
{
    const struct
    {
        QString value;
        std::optional<ProjectEnvironmentReference> expected;
    } cases[] = {
        {u"${services.db.port}"_s, ProjectEnvironmentReference{u"db"_s, u"port"_s}},
        {u"${services.db..port}"_s, ProjectEnvironmentReference{u"db"_s, u"port"_s}},
        {u"${services.db.port.extra}"_s, std::nullopt},
        {u"${services.db}"_s, std::nullopt},
        {u"${services.}"_s, std::nullopt},
        {u" ${services.db.port}"_s, std::nullopt},
        {u"${services.db.port}/x"_s, std::nullopt},
        {u"${SERVICES.db.port}"_s, std::nullopt},
        {u"local"_s, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        EXPECT_EQ(ProjectEnvironmentReference::parse(c.value), c.expected);
    }
}

} // namespace
} // namespace kiv
