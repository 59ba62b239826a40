#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/JsonQt.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ExternalDatabaseCopyGrant databaseGrant()
{
    return {u"'shop'@'%'"_s, u"shop"_s, std::nullopt, std::nullopt, u"SELECT"_s, false};
}

ExternalDatabaseCopyMetadata sample()
{
    ExternalDatabaseCopyMetadata metadata;
    metadata.identity = u"server:1"_s;
    metadata.estimatedBytes = 4096;
    metadata.schemas = {u"shop|[\"public\",\"orders\",\"r\"]"_s, u"blog|[\"public\",\"posts\",\"r\"]"_s};
    metadata.roles = {{u"writer"_s, true}, {u"reader"_s, false}};
    metadata.memberships = {{u"reader"_s, u"writer"_s, true}, {u"reader"_s, u"app"_s, false}};
    metadata.accounts = {{u"shop"_s, u"%"_s}, {u"app"_s, u"localhost"_s}};
    metadata.grants = {databaseGrant(),
                       {u"'app'@'localhost'"_s, u"shop"_s, u"orders"_s, u"total"_s, u"UPDATE"_s, true}};
    metadata.extensions = {{u"shop"_s, u"pg_trgm"_s, u"1.6"_s}, {u"blog"_s, u"plpgsql"_s, u"1.0"_s}};
    return metadata;
}

TEST(ExternalDatabaseCopyMetadata, SignatureSortsEachGroupByItselfAfterTheIdentity)
{
    EXPECT_EQ(sample().compatibilitySignature(),
              u"server:1\n"
              u"blog|[\"public\",\"posts\",\"r\"]\nshop|[\"public\",\"orders\",\"r\"]\n"
              u"reader|false\nwriter|true\n"
              u"reader|app|false\nreader|writer|true\n"
              u"'app'@'localhost'\n'shop'@'%'\n"
              u"'app'@'localhost'|shop|orders|total|UPDATE|true\n'shop'@'%'|shop|||SELECT|false\n"
              u"blog|plpgsql|1.0\nshop|pg_trgm|1.6"_s);

    ExternalDatabaseCopyMetadata reordered = sample();
    std::reverse(reordered.schemas.begin(), reordered.schemas.end());
    std::reverse(reordered.roles.begin(), reordered.roles.end());
    std::reverse(reordered.memberships.begin(), reordered.memberships.end());
    std::reverse(reordered.accounts.begin(), reordered.accounts.end());
    std::reverse(reordered.grants.begin(), reordered.grants.end());
    std::reverse(reordered.extensions.begin(), reordered.extensions.end());
    reordered.estimatedBytes = 1'000'000'000;
    EXPECT_EQ(reordered.compatibilitySignature(), sample().compatibilitySignature());

    ExternalDatabaseCopyMetadata empty;
    empty.identity = u"only"_s;
    EXPECT_EQ(empty.compatibilitySignature(), u"only"_s);
}

TEST(ExternalDatabaseCopyMetadata, SignatureOrdersByCodePointNotByUtf16Unit)
{
    // U+1F600 is stored as a surrogate pair, which UTF-16 order puts before U+FF5E.
    ExternalDatabaseCopyMetadata metadata;
    metadata.identity = u"id"_s;
    metadata.schemas = {QString::fromUcs4(U"\U0001F600"), QString::fromUcs4(U"\uFF5E")};
    EXPECT_EQ(metadata.compatibilitySignature(),
              u"id\n"_s + QString::fromUcs4(U"\uFF5E") + u'\n' + QString::fromUcs4(U"\U0001F600"));
}

TEST(ExternalDatabaseCopyGrant, DatabaseGrantLeavesTableAndColumnOutOfItsSignatureAndJson)
{
    EXPECT_EQ(databaseGrant().signature(), u"'shop'@'%'|shop|||SELECT|false"_s);
    const nlohmann::json json = databaseGrant();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"grantee":"'shop'@'%'","database":"shop","privilege":"SELECT",
                                              "grantable":false})"));
}

TEST(ExternalDatabaseCopyTable, AbsentOrNullCountEqualsOnlyAnAbsentCount)
{
    const ExternalDatabaseCopyTable absent{u"shop"_s, u"public"_s, u"orders"_s, u"r"_s, std::nullopt};
    for (const char *line : {R"({"database":"shop","schema":"public","table":"orders","kind":"r"})",
                             R"({"database":"shop","schema":"public","table":"orders","kind":"r","count":null,
                                 "extra":1})"}) {
        SCOPED_TRACE(line);
        const auto decoded = nlohmann::json::parse(line).get<ExternalDatabaseCopyTable>();
        EXPECT_EQ(decoded, absent);
        ExternalDatabaseCopyTable zero = absent;
        zero.count = 0;
        EXPECT_NE(decoded, zero);
    }
    const ExternalDatabaseCopyTable counted{u"shop"_s, u"public"_s, u"orders"_s, u"r"_s, 9'000'000'000};
    EXPECT_EQ(nlohmann::json(counted).get<ExternalDatabaseCopyTable>(), counted);
}

TEST(ExternalDatabaseCopyRecords, RefuseMissingKeysAndWronglyTypedValues)
{
    const auto decode = [](const char *line, auto record) {
        return test::outcome([&] { record = nlohmann::json::parse(line).get<decltype(record)>(); });
    };
    EXPECT_EQ(decode(R"({"name":"r","inherit":true})", ExternalDatabaseCopyRole{}), u"ok"_s);
    EXPECT_NE(decode(R"({"name":"r"})", ExternalDatabaseCopyRole{}), u"ok"_s);
    EXPECT_NE(decode(R"({"name":"r","inherit":1})", ExternalDatabaseCopyRole{}), u"ok"_s);
    EXPECT_NE(decode(R"({"role":"a","member":"b","admin":"true"})", ExternalDatabaseCopyMembership{}),
              u"ok"_s);
    EXPECT_NE(decode(R"({"user":"a","host":5})", ExternalDatabaseCopyAccount{}), u"ok"_s);
    EXPECT_NE(decode(R"({"grantee":"g","database":"d","privilege":"SELECT","grantable":0})",
                     ExternalDatabaseCopyGrant{}),
              u"ok"_s);
    EXPECT_NE(decode(R"({"database":"d","name":"n"})", ExternalDatabaseCopyExtension{}), u"ok"_s);
    EXPECT_NE(decode(R"({"database":"d","schema":"s","table":"t","kind":"r","count":1.5})",
                     ExternalDatabaseCopyTable{}),
              u"ok"_s);
    EXPECT_NE(decode(R"({"database":"d","schema":"s","table":"t","kind":"r","count":true})",
                     ExternalDatabaseCopyTable{}),
              u"ok"_s);
    EXPECT_NE(decode(R"(["d","s","t","r"])", ExternalDatabaseCopyTable{}), u"ok"_s);
}

} // namespace
} // namespace kiv
