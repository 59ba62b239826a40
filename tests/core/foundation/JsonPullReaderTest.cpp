#include "core/foundation/JsonPullReader.h"

#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/JsonReader.h"
#include "support/SameJson.h"

namespace kiv {
namespace {

const QString invalid = QStringLiteral("The test text is not valid JSON.");

std::optional<nlohmann::json> libraryDocument(const QByteArray &text)
{
    nlohmann::json document = nlohmann::json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    return document.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(std::move(document));
}

std::optional<nlohmann::json> pulledDocument(const QByteArray &text)
{
    try {
        JsonPullReader reader(text, invalid);
        nlohmann::json document = reader.value();
        reader.finish();
        return document;
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), invalid);
        return std::nullopt;
    }
}

bool isSkipped(const QByteArray &text)
{
    try {
        JsonPullReader reader(text, invalid);
        reader.skip();
        reader.finish();
        return true;
    } catch (const KIVError &) {
        return false;
    }
}

/// Edge texts of JSON, valid and not, for the readers compared with the JSON library.
std::vector<QByteArray> edgeTexts()
{
    return {
        // Structure and white space.
        "{}",
        " [ ] ",
        "\t\r\n{\"a\" : [1 , {\"b\":null}]}\n",
        "",
        "   ",
        "{} {}",
        "[1,]",
        "{\"a\":1,}",
        "{,}",
        "[,1]",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "{\"a\":1 \"b\":2}",
        "[",
        "{\"a\":",
        "]",
        "{\"a\":1,\"a\":[2],\"a\":3}",
        "\xEF\xBB\xBF[1]",
        "\xEF\xBB[1]",
        "\xEF\xBB\xBF",
        "\xEF",
        "[1]\xEF\xBB\xBF",
        QByteArray("[1]\0", 4),
        QByteArray("[1] \0 x", 6),
        QByteArray("[\0]", 3),
        QByteArray("\0", 1),
        QByteArray("\"a\0\"", 4),
        QByteArray("1\0", 2),
        "\v[]",
        "/* c */ []",
        // Literals.
        "true",
        "false",
        "null",
        "[true,false,null]",
        "tru",
        "truex",
        "nul",
        "nulll",
        "True",
        "NaN",
        "Infinity",
        // Numbers and their kinds.
        "0",
        "-0",
        "-0.0",
        "0.0",
        "01",
        "-01",
        "1.",
        ".5",
        "-",
        "+1",
        "-a",
        "1e5",
        "1E+5",
        "1e-5",
        "1e",
        "1e+",
        "0x10",
        "1.5e3",
        "12abc",
        "1e-400",
        "-1e-400",
        "1e400",
        "-1e400",
        "4.9e-324",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "18446744073709551615",
        "18446744073709551616",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "123456789012345678901234567890",
        "[1,-2,3.25,-0]",
        "0.1000000000000000055511151231257827",
        // Escapes.
        R"("\"\\\/\b\f\n\r\t")",
        R"("\u00e9\u00E9")",
        R"("\ud83d\ude00")",
        R"("\uD83D")",
        R"("\uDE00")",
        R"("\uD83Dx")",
        R"("\uD83D\u0041")",
        R"("\uD83D\uD83D")",
        R"("\uD83D\\")",
        R"("\u0000")",
        R"("\x")",
        R"("\u12")",
        R"("\u12G4")",
        R"("\U0041")",
        "\"\\",
        R"("\")",
        R"({"\u0061":1,"a":2})",
        // UTF-8, raw.
        "\"\xC3\xA9\"",
        "\"\x7F\"",
        "\"a\tb\"",
        "\"\x01\"",
        "\"\xC0\xAF\"",
        "\"\xC1\xBF\"",
        "\"\xE0\x80\xAF\"",
        "\"\xE0\xA0\x80\"",
        "\"\xED\x9F\xBF\"",
        "\"\xED\xA0\x80\"",
        "\"\xEF\xBF\xBF\"",
        "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF0\x90\x80\x80\"",
        "\"\xF4\x8F\xBF\xBF\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xF5\x80\x80\x80\"",
        "\"\xE2\x82\"",
        "\"\xE2\x82",
        "\"\xFF\"",
        "\"\x80\"",
        "\"abc",
        "{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}",
        "\"\xC3\"",
        // What a reader that skips a value must not take for one.
        "[-]",
        "{\"a\":-}",
        "[1-2+e]",
        "{\"a\":1-2}",
        "[0123]",
        "{\"a\":0123}",
        "[1.]",
        "[1e400]",
        "{\"\xFF\":1}",
        "{\"a\":\"\xED\xA0\x80\"}",
        QByteArray(600, '[') + QByteArray(600, ']'),
    };
}

TEST(JsonPullReader, AcceptsAndRefusesWhatTheJsonLibraryDoes)
{
    for (const QByteArray &text : edgeTexts()) {
        SCOPED_TRACE(text.toStdString());
        const std::optional<nlohmann::json> expected = libraryDocument(text);
        const std::optional<nlohmann::json> pulled = pulledDocument(text);
        ASSERT_EQ(pulled.has_value(), expected.has_value());
        EXPECT_EQ(isSkipped(text), expected.has_value());
        if (expected) {
            EXPECT_TRUE(test::isSameJson(*pulled, *expected))
                << pulled->dump() << " against " << expected->dump();
        }
    }
}

/// Reads the next value with the front program's reader token by token.
void walk(front::JsonReader &reader)
{
    switch (reader.peek()) {
    case front::JsonReader::Kind::object:
        reader.beginObject();
        while (reader.nextKey()) {
            walk(reader);
        }
        return;
    case front::JsonReader::Kind::array:
        reader.beginArray();
        while (reader.nextElement()) {
            walk(reader);
        }
        return;
    case front::JsonReader::Kind::string:
        reader.readString();
        return;
    case front::JsonReader::Kind::boolean:
        reader.readBoolean();
        return;
    case front::JsonReader::Kind::null:
        reader.readNull();
        return;
    case front::JsonReader::Kind::number:
        reader.skipValue();
        return;
    }
}

/// Whether the front program's reader takes the text for JSON, reading it as `read` does.
template <typename Read> bool isFrontAccepted(std::string_view text, Read read)
{
    try {
        front::JsonReader reader(text);
        read(reader);
        reader.finish();
        return true;
    } catch (const front::FrontError &) {
        return false;
    }
}

/// The same, streaming the text from a file.
bool isFrontStreamed(const std::string &path)
{
    try {
        front::BoundedFileReader file(path, 65'536);
        front::JsonReader reader(file);
        reader.skipValue();
        reader.finish();
        return true;
    } catch (const front::FrontError &) {
        return false;
    }
}

TEST(JsonPullReader, TheFrontProgramsReaderAcceptsTheSameTexts)
{
    // The shims read the app's files with their own reader: a file the app refuses must not be
    // used by them, nor the other way round, however much of it each reads or skips.
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("text.json"));
    const auto skip = [](front::JsonReader &reader) { reader.skipValue(); };
    const auto skim = [](front::JsonReader &reader) {
        if (reader.peek() != front::JsonReader::Kind::object) {
            reader.skipValue();
            return;
        }
        reader.beginObject();
        while (reader.nextKeyAmong({"a"})) {
            walk(reader);
        }
    };
    for (const QByteArray &text : edgeTexts()) {
        SCOPED_TRACE(text.toStdString());
        const bool expected = isSkipped(text);
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        EXPECT_EQ(isFrontAccepted(view, skip), expected) << "skipped";
        EXPECT_EQ(isFrontAccepted(view, walk), expected) << "read";
        EXPECT_EQ(isFrontAccepted(view, skim), expected) << "skimmed";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        EXPECT_EQ(isFrontStreamed(path.toStdString()), expected) << "streamed";
    }
}

TEST(JsonPullReader, ReadsValuesOneByOneAsQtText)
{
    const QByteArray text = R"( {"name": "caf\u00e9 \ud83d\ude00", "plain": "a\/b", "raw": ")"
                            "\xC3\xA9"
                            R"(",
        "port": 8100, "offset": -3, "at": 1.5, "on": true, "none": null, "list": [[], {}], "end": {}} )";
    JsonPullReader reader(text, invalid);
    ASSERT_EQ(reader.peek(), JsonPullReader::Kind::object);
    reader.beginObject();
    std::string_view key;
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(key, "name");
    EXPECT_EQ(reader.string(), QStringLiteral("caf\u00e9 \U0001F600"));
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(reader.string(), QStringLiteral("a/b"));
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(reader.string(), QStringLiteral("\u00e9"));
    ASSERT_TRUE(reader.nextKey(key));
    const JsonPullReader::Number port = reader.number();
    EXPECT_EQ(port.type, JsonPullReader::Number::Type::unsignedInteger);
    EXPECT_EQ(port.unsignedInteger, 8100u);
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(reader.number().integer, -3);
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(reader.number().toDouble(), 1.5);
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_TRUE(reader.boolean());
    ASSERT_TRUE(reader.nextKey(key));
    ASSERT_EQ(reader.peek(), JsonPullReader::Kind::null);
    reader.null();
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(key, "list");
    reader.skip();
    ASSERT_TRUE(reader.nextKey(key));
    EXPECT_EQ(reader.value(), nlohmann::json::object());
    EXPECT_FALSE(reader.nextKey(key));
    reader.finish();
}

TEST(JsonPullReader, FollowsDeepNestingWithoutRecursion)
{
    const int depth = 1'000'000;
    const QByteArray nested = QByteArray(depth, '[') + QByteArray(depth, ']');
    EXPECT_TRUE(isSkipped(nested));
    EXPECT_FALSE(isSkipped(QByteArray(depth, '[') + QByteArray(depth - 1, ']')));
    JsonPullReader reader(nested, invalid);
    nlohmann::json document = reader.value();
    EXPECT_TRUE(document.is_array());
}

} // namespace
} // namespace kiv
