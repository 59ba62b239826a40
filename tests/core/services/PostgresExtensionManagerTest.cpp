#include "core/services/postgresextensions/PostgresExtensionManager.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(PostgresExtensionManager, OnlyPlainNamesAndVersionsMayEnterSql)
{
    const QString badName =
        u"Choose a database name containing letters, digits, underscores, dollar signs or "
        u"hyphens. Connection strings are not accepted."_s;
    struct Case
    {
        QString name;
        bool accepted;
    };
    const Case names[] = {
        {u"app_db"_s, true},        {u"_x"_s, true},   {u"a$b-c"_s, true}, {QString(63, u'a'), true},
        {QString(64, u'a'), false}, {u"1db"_s, false}, {u"a b"_s, false},  {u"dbname=x"_s, false},
        {QString(), false}};
    for (const Case &c : names) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(test::failure([&] { PostgresExtensionManager::validateDatabase(c.name); }),
                  c.accepted ? QString() : badName);
    }
    const QString badVersion = u"The extension package returned an unsupported version identifier."_s;
    const Case versions[] = {{u"3.5.2"_s, true},        {u"0.8.0"_s, true},        {u"1.0+dev"_s, true},
                             {QString(), false},        {u"-1.0"_s, false},        {u"1.0'"_s, false},
                             {QString(64, u'1'), true}, {QString(65, u'1'), false}};
    for (const Case &c : versions) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(test::failure([&] { PostgresExtensionManager::validateVersion(c.name); }),
                  c.accepted ? QString() : badVersion);
    }
}

TEST(PostgresExtensionManager, PgRoutingNeedsPostGisAndPgVectorIsNamedVector)
{
    EXPECT_EQ(dependencies(PostgresExtensionKind::pgrouting),
              (std::vector{PostgresExtensionKind::postgis, PostgresExtensionKind::pgrouting}));
    EXPECT_EQ(extensionName(PostgresExtensionKind::vector), u"vector"_s);
    EXPECT_EQ(title(PostgresExtensionKind::vector), u"pgvector"_s);
    EXPECT_EQ(postgresExtensionKindFromName(u"pgvector"_s), std::nullopt);
    const PostgresExtensionState state{PostgresExtensionKind::postgis, u"3.5.2"_s, u"3.4.0"_s};
    EXPECT_TRUE(state.updateAvailable());
    EXPECT_FALSE(
        (PostgresExtensionState{PostgresExtensionKind::postgis, u"3.5.2"_s, std::nullopt}.updateAvailable()));
}

} // namespace
} // namespace kiv
