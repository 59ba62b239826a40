#include "core/externaldb/copy/ExternalDatabaseCopySource.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Stands in for a server: lists the given relations and answers each count statement with the
/// number at the end of its table name, unless a test replaces the count output.
struct FakeServer
{
    QStringList relations; ///< JSON lines of the table-list statement
    std::optional<QString> countOutput;
    QStringList statements;
};

QCoro::Task<QString> answer(QString sql, std::optional<QString> database, FakeServer *server)
{
    server->statements << database.value_or(u"-"_s) + u": "_s + sql;
    if (!sql.startsWith(u"SELECT COUNT(*) FROM "_s)) {
        co_return server->relations.join(u'\n');
    }
    if (server->countOutput) {
        co_return *server->countOutput;
    }
    static const QRegularExpression trailingNumber(u"([0-9]+)[`\"]$"_s);
    QStringList counts;
    for (const QString &statement : sql.split(u";\n"_s)) {
        counts << trailingNumber.match(statement).captured(1);
    }
    co_return counts.join(u'\n');
}

std::vector<ExternalDatabaseCopyTable> inventoryOf(ServiceKind kind, FakeServer &server)
{
    FakeServer *pointer = &server;
    ExternalDatabaseCopySource::QueryFunction query = [pointer](QString sql,
                                                                std::optional<QString> database) {
        return answer(std::move(sql), std::move(database), pointer);
    };
    return test::awaitWithin(ExternalDatabaseCopySource::inventory(kind, {u"shop"_s}, query, {}));
}

QString relation(const QString &schema, const QString &table, const QString &kind)
{
    return uR"({"schema":")"_s + schema + uR"(","table":")"_s + table + uR"(","kind":")"_s + kind +
           uR"("})"_s;
}

TEST(ExternalDatabaseCopySource, CountsRowsInBatchesAndAssignsThemByPosition)
{
    FakeServer server;
    for (int index = 0; index < 200; ++index) {
        server.relations << relation(u"public"_s, QString(60, u't') + QString::number(index), u"r"_s);
    }
    server.relations << relation(u"public"_s, u"recent7"_s, u"v"_s)
                     << relation(u"public"_s, u"ids8"_s, u"S"_s);
    const std::vector<ExternalDatabaseCopyTable> tables = inventoryOf(ServiceKind::postgresql, server);
    ASSERT_EQ(tables.size(), 200u);
    for (int index = 0; index < 200; ++index) {
        EXPECT_EQ(tables[std::size_t(index)].count, index);
        EXPECT_EQ(tables[std::size_t(index)].database, u"shop"_s);
    }
    // One listing, then several counting runs, each within the 6,000 bytes a batch may hold.
    ASSERT_GT(server.statements.size(), 3);
    for (const QString &statement : server.statements.mid(1)) {
        EXPECT_TRUE(statement.startsWith(u"shop: SELECT COUNT(*) FROM \"public\".\"ttt"_s));
        EXPECT_LE(statement.toUtf8().size(), 6'000 + 6);
    }
}

TEST(ExternalDatabaseCopySource, QuotesNamesAndSkipsRelationsWithoutRows)
{
    FakeServer views;
    views.relations << relation(u"public"_s, u"recent7"_s, u"v"_s)
                    << relation(u"public"_s, u"ids8"_s, u"S"_s);
    EXPECT_TRUE(inventoryOf(ServiceKind::postgresql, views).empty());
    EXPECT_EQ(views.statements.size(), 1);

    FakeServer postgres;
    postgres.relations << relation(u"odd\\\"schema"_s, u"qu\\\"ote1"_s, u"p"_s);
    inventoryOf(ServiceKind::postgresql, postgres);
    EXPECT_EQ(postgres.statements.last(), u"shop: SELECT COUNT(*) FROM \"odd\"\"schema\".\"qu\"\"ote1\""_s);

    FakeServer mysql;
    mysql.relations << relation(u"shop"_s, u"tick`s2"_s, u"BASE TABLE"_s)
                    << relation(u"shop"_s, u"v3"_s, u"VIEW"_s);
    const std::vector<ExternalDatabaseCopyTable> tables = inventoryOf(ServiceKind::mariaDB, mysql);
    EXPECT_EQ(tables, (std::vector<ExternalDatabaseCopyTable>{
                          {u"shop"_s, u"shop"_s, u"tick`s2"_s, u"BASE TABLE"_s, 2}}));
    EXPECT_TRUE(mysql.statements.first().endsWith(u"WHERE TABLE_SCHEMA='shop' ORDER BY TABLE_NAME"_s));
    EXPECT_EQ(mysql.statements.last(), u"shop: SELECT COUNT(*) FROM `shop`.`tick``s2`"_s);
}

TEST(ExternalDatabaseCopySource, RefusesCountsItCannotReadExactly)
{
    const QString missing = u"The restored row counts could not be verified."_s;
    const QString unreadable = u"A table’s row count could not be verified."_s;
    struct Case
    {
        const char *label;
        QString output;
        QString expected;
    };
    const Case cases[] = {
        {"one line short", u"4"_s, missing},
        {"negative", u"4\n-1"_s, unreadable},
        {"a word", u"4\nmany"_s, unreadable},
        {"beyond 64 bits", u"4\n9223372036854775808"_s, unreadable},
        {"surrounding spaces", u"  4  \n 5\t"_s, u"ok"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer server;
        server.relations << relation(u"public"_s, u"a1"_s, u"r"_s) << relation(u"public"_s, u"b2"_s, u"m"_s);
        server.countOutput = c.output;
        EXPECT_EQ(test::outcome([&] { inventoryOf(ServiceKind::postgresql, server); }), c.expected);
    }
}

} // namespace
} // namespace kiv
