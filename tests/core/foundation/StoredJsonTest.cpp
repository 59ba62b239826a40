#include "core/foundation/StoredJson.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJsonWriter.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(StoredJson, EncodesSortedPrettyTextWithEscapedSlashes)
{
    const nlohmann::json document = {{"zeta", 1}, {"alpha", "a/b"}, {"list", nlohmann::json::array({true})}};
    EXPECT_EQ(StoredJson::encode(document),
              QByteArray("{\n  \"alpha\": \"a\\/b\",\n  \"list\": [\n    true\n  ],\n  \"zeta\": 1\n}\n"));
    EXPECT_EQ(StoredJson::decode(StoredJson::encode(document), QStringLiteral("The file")), document);
}

TEST(StoredJson, WritesWhatTheJSONLibraryWritesWithSlashesEscaped)
{
    const nlohmann::json document = {
        {"text", "quote \" backslash \\ slash / tab \t line \n bell \x07 delete \x7f caf\u00e9 \U0001F600"},
        {"numbers",
         {0, -1, 9'223'372'036'854'775'807LL, 18'446'744'073'709'551'615ULL, 725846400.5, 1.0, 1e-7, 1e300}},
        {"empty", {{"array", nlohmann::json::array()}, {"object", nlohmann::json::object()}}},
        {"flags", {true, false, nullptr}},
        {"nested", {{"b", {{"c", "/x/"}}}, {"a", nlohmann::json::array({nlohmann::json::array({1})})}}},
        {"key \" with / and \\ and \n", "keys are escaped as texts are"},
    };
    QByteArray expected = QByteArray::fromStdString(document.dump(2));
    expected.replace("/", "\\/");
    expected.append('\n');
    EXPECT_EQ(StoredJson::encode(document), expected);
    const QByteArray compact = QByteArray::fromStdString(document.dump());
    EXPECT_EQ(StoredJson::encode(document, StoredJsonWriter::Layout::compactWithPlainSlashes), compact);
    EXPECT_EQ(StoredJson::encode(document, StoredJsonWriter::Layout::compact),
              QByteArray(compact).replace("/", "\\/"));
}

TEST(StoredJson, CompactLayoutsWriteTheLibrarysCompactTextInTheGivenOrder)
{
    const nlohmann::ordered_json document = {
        {"zeta", "a/b \"q\" \x01"},
        {"alpha",
         {{"y", -1}, {"x", nlohmann::ordered_json::array()}, {"e", nlohmann::ordered_json::object()}}},
        {"at", 725846400.5},
        {"list", {true, nullptr, 18'446'744'073'709'551'615ULL}},
        {"k/", "v"},
    };
    const auto produce = [](StoredJsonWriter &writer) {
        writer.beginObject();
        writer.key("zeta");
        writer.string(QStringLiteral("a/b \"q\" \x01"));
        writer.key("alpha");
        writer.beginObject();
        writer.key("y");
        writer.integer(-1);
        writer.key("x");
        writer.beginArray();
        writer.endArray();
        writer.key("e");
        writer.beginObject();
        writer.endObject();
        writer.endObject();
        writer.key("at");
        writer.number(725846400.5);
        writer.key("list");
        writer.beginArray();
        writer.boolean(true);
        writer.null();
        writer.unsignedInteger(18'446'744'073'709'551'615ULL);
        writer.endArray();
        writer.key("k/");
        writer.string(std::string_view("v"));
        writer.endObject();
    };
    const QByteArray plain = QByteArray::fromStdString(document.dump());
    EXPECT_EQ(StoredJsonWriter::text(StoredJsonWriter::Layout::compactWithPlainSlashes, produce), plain);
    EXPECT_EQ(StoredJsonWriter::text(StoredJsonWriter::Layout::compact, produce),
              QByteArray(plain).replace("/", "\\/"));
}

// The reader takes a kept member of any depth; writing it back must not end the stack.
TEST(StoredJson, WritesAValueOfAnyDepth)
{
    constexpr int levels = 100'000;
    QByteArray text;
    for (int level = 0; level < levels; ++level) {
        text.append("{\"k\":[");
    }
    text.append("null");
    for (int level = 0; level < levels; ++level) {
        text.append("]}");
    }
    const nlohmann::json document = nlohmann::json::parse(text.toStdString());
    EXPECT_EQ(StoredJson::encode(document, StoredJsonWriter::Layout::compact), text);
}

TEST(StoredJson, TextsOfEveryLengthAreWrittenAsTheJSONLibraryWritesThem)
{
    // Every byte that stops a run, at each place of a sixteen-byte block and of the writer's
    // buffer, in texts that fill several buffers.
    const std::string stops[] = {"\"", "\\", "/", "\x01", "\n", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    std::vector<std::string> texts;
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
        for (const std::string &stop : stops) {
            for (std::size_t at = 0; at <= length; at += 7) {
                std::string text(length, 'x');
                texts.push_back(text.insert(at, stop));
            }
        }
    }
    for (std::size_t at : {65'530u, 65'535u, 65'536u, 131'071u}) {
        for (const std::string &stop : stops) {
            std::string text(140'000, 'y');
            texts.push_back(text.insert(at, stop));
        }
    }
    const nlohmann::json document = texts;
    for (const auto layout :
         {StoredJsonWriter::Layout::compact, StoredJsonWriter::Layout::compactWithPlainSlashes}) {
        SCOPED_TRACE(static_cast<int>(layout));
        QByteArray expected = QByteArray::fromStdString(document.dump());
        if (layout == StoredJsonWriter::Layout::compact) {
            expected.replace("/", "\\/");
        }
        const auto asUtf8 = [&texts](StoredJsonWriter &writer) {
            writer.beginArray();
            for (const std::string &text : texts) {
                writer.string(std::string_view(text));
            }
            writer.endArray();
        };
        const auto asQt = [&texts](StoredJsonWriter &writer) {
            writer.beginArray();
            for (const std::string &text : texts) {
                writer.string(QString::fromStdString(text));
            }
            writer.endArray();
        };
        EXPECT_TRUE(StoredJsonWriter::text(layout, asUtf8) == expected);
        EXPECT_TRUE(StoredJsonWriter::text(layout, asQt) == expected);
    }
}

TEST(StoredJson, IdentifierTextIsQtsUpperCaseForm)
{
    for (int round = 0; round < 64; ++round) {
        const QUuid id = QUuid::createUuid();
        const std::array<char, 36> text = StoredJson::uuidText(id);
        EXPECT_EQ(QLatin1String(text.data(), text.size()), id.toString(QUuid::WithoutBraces).toUpper());
    }
    EXPECT_EQ(StoredJson::uuid(QUuid()), QStringLiteral("00000000-0000-0000-0000-000000000000"));
}

TEST(StoredJson, RefusesMalformedTextNamingTheFile)
{
    try {
        StoredJson::decode("{\"a\":", QStringLiteral("The site registry"));
        FAIL() << "decoded malformed text";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The site registry is not valid JSON."));
    }
}

TEST(StoredJson, DatesCountSecondsFrom2001AndRefuseValuesThatCannotBeTimes)
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(978'307'200'000 + 1'500, Qt::UTC);
    EXPECT_DOUBLE_EQ(StoredJson::date(time), 1.5);
    EXPECT_EQ(StoredJson::dateFrom(1.5), time);
    for (double hostile : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300, -1e300}) {
        SCOPED_TRACE(hostile);
        EXPECT_THROW(StoredJson::dateFrom(hostile), KIVError);
    }
}

TEST(StoredJson, UuidsAreUpperCaseAndFoldersAreFileAddresses)
{
    const QUuid id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(StoredJson::uuid(id), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(StoredJson::uuidFrom(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")), id);
    EXPECT_THROW(StoredJson::uuidFrom(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}")), KIVError);

    EXPECT_EQ(StoredJson::folderURL(QStringLiteral("/home/a/My Site")),
              QStringLiteral("file:///home/a/My%20Site/"));
    EXPECT_EQ(StoredJson::pathFromFileURL(QStringLiteral("file:///home/a/My%20Site/")),
              QStringLiteral("/home/a/My Site"));
    EXPECT_THROW(StoredJson::pathFromFileURL(QStringLiteral("https://example.com/")), KIVError);
    EXPECT_THROW(StoredJson::pathFromFileURL(QStringLiteral("file:p://a/")), KIVError);
    EXPECT_THROW(StoredJson::pathFromFileURL(QStringLiteral("file:relative/folder")), KIVError);
    // A folder whose address would read back as another one.
    EXPECT_THROW(
        StoredJson::pathFromFileURL(QStringLiteral("file:///a") + QChar(0xFFFF) + QStringLiteral("/")),
        KIVError);
    EXPECT_EQ(StoredJson::pathFromFileURL(QStringLiteral("file:///%E2%BF%BF/&e:tp://x/")),
              QStringLiteral("/") + QChar(0x2FFF) + QStringLiteral("/&e:tp://x"));
}

TEST(StoredJson, WritesPrivateFilesWholeAndReadsThemBack)
{
    if (test::isRoot()) {
        // Root passes every ownership and access check; the user's own run is what counts.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir folder;
    const DataRoot root(folder.path() + QStringLiteral("/"));
    EXPECT_EQ(root.path(), folder.path());
    const QString path = root.file(QStringLiteral("sites.json"));
    const nlohmann::json document = {{"sites", nlohmann::json::array()}};
    StoredJson::write(path, document);

    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(StoredJson::read(path, 1024, QStringLiteral("The site registry")), document);
    EXPECT_THROW(StoredJson::read(path, 4, QStringLiteral("The site registry")), KIVError);
}

} // namespace
} // namespace kiv
