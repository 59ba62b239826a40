#include "runtimerules/JsonReader.h"

#include <optional>

#include <gtest/gtest.h>

#include "front/FrontFixture.h"
#include "runtimerules/BoundedFileReader.h"
#include "runtimerules/FrontError.h"

using namespace kiv::front;

namespace {

/// The "name" of every object in the top-level array, skipping everything else.
std::vector<std::string> names(JsonReader &reader)
{
    std::vector<std::string> result;
    reader.beginArray();
    while (reader.nextElement()) {
        reader.beginObject();
        while (const auto key = reader.nextKey()) {
            if (*key == "name") {
                result.push_back(reader.readString());
            } else {
                reader.skipValue();
            }
        }
    }
    reader.finish();
    return result;
}

/// The same, letting the reader skip the other keys itself.
std::vector<std::string> namesAmong(JsonReader &reader)
{
    std::vector<std::string> result;
    reader.beginArray();
    while (reader.nextElement()) {
        reader.beginObject();
        while (reader.nextKeyAmong({"name"})) {
            result.push_back(reader.readString());
        }
    }
    reader.finish();
    return result;
}

} // namespace

TEST(JsonReader, StreamsAcrossItsBuffer)
{
    // Long strings and escapes land on every buffer boundary somewhere in 300 KB.
    std::string document = "[";
    std::vector<std::string> expected;
    for (int index = 0; index < 600; ++index) {
        const std::string padding(static_cast<std::size_t>(index * 7 % 900), 'p');
        document += std::string(index ? "," : "") + R"({"skip":[")" + padding +
                    R"(\"",1.5e3,true,null,{}],)" + R"("name":"\/n)" + std::to_string(index) +
                    R"(\u00e9\ud83d\ude00"})";
        expected.push_back("/n" + std::to_string(index) + "\u00e9\U0001F600");
    }
    document += "]\n";
    kiv::front::test::TemporaryTree tree;
    const std::string path = tree.write("big.json", document);
    BoundedFileReader file(path, document.size());
    JsonReader streamed(file);
    EXPECT_EQ(names(streamed), expected);
    BoundedFileReader again(path, document.size());
    JsonReader skimmed(again);
    EXPECT_EQ(namesAmong(skimmed), expected);
}

TEST(JsonReader, SkipsWholeValuesCheckingThem)
{
    struct Case
    {
        const char *label;
        std::string document;
        std::optional<std::vector<std::string>> names; ///< none: refused
    };
    const std::vector<std::string> x{"x"};
    const Case cases[] = {
        {"quotes and brackets in a string", R"([{"skip":"a\"]}[{\\","name":"x"}])", x},
        {"nested values", R"([{"skip":{"a":[1,[2,{"b":"}"}],[]],"c":{},"d":[{}]},"name":"x","e":[null]}])",
         x},
        {"escaped keys", R"([{"sk\u0069p":{"name":"y"},"n\u0061me":"x"}])", x},
        {"spaces everywhere", "[ {\t\"skip\" : [ 1 , { } ] ,\r\n \"name\" :\"x\" } ]", x},
        {"an empty object", "[{}]", std::vector<std::string>{}},
        {"deep nesting", R"([{"skip":)" + std::string(600, '[') + std::string(600, ']') + R"(,"name":"x"}])",
         x},
        {"numbers", R"([{"skip":[-0,0.5,1e-400,-1.5E+3,1e308,)" + std::string(308, '9') + R"(],"name":"x"}])",
         x},
        {"text in every script", "[{\"skip\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"name\":\"x\"}]", x},
        {"truncated in an object", R"([{"skip":{"a":[1,2)", std::nullopt},
        {"truncated in a string", R"([{"skip":"abc)", std::nullopt},
        {"truncated after a backslash", R"([{"skip":"a\)", std::nullopt},
        {"truncated in a literal", R"([{"skip":tr)", std::nullopt},
        {"truncated after a key", R"([{"skip")", std::nullopt},
        {"comma before a bracket", R"([{"skip":[1,],"name":"x"}])", std::nullopt},
        {"comma before a brace", R"([{"skip":{"a":1,},"name":"x"}])", std::nullopt},
        {"leading comma", R"([{"skip":[,1],"name":"x"}])", std::nullopt},
        {"comma instead of a key", R"([{"skip":{,},"name":"x"}])", std::nullopt},
        {"no colon", R"([{"skip":{"a" 1},"name":"x"}])", std::nullopt},
        {"no comma", R"([{"skip":[1 2],"name":"x"}])", std::nullopt},
        {"mismatched brackets", R"([{"skip":{"a":1],"name":"x"}])", std::nullopt},
        {"mismatched braces", R"([{"skip":[1},"name":"x"}])", std::nullopt},
        {"a key that is no string", R"([{"skip":{a:1},"name":"x"}])", std::nullopt},
        {"control character", "[{\"skip\":\"a\tb\",\"name\":\"x\"}]", std::nullopt},
        {"bad escape", R"([{"skip":"\q","name":"x"}])", std::nullopt},
        {"bad unicode escape", R"([{"skip":"\u12G4","name":"x"}])", std::nullopt},
        {"lone low surrogate", R"([{"skip":"\udc00","name":"x"}])", std::nullopt},
        {"bad literal", R"([{"skip":nul,"name":"x"}])", std::nullopt},
        {"literal run on", R"([{"skip":truex,"name":"x"}])", std::nullopt},
        {"stray character", R"([{"skip":[1,@],"name":"x"}])", std::nullopt},
        {"a lone minus", R"([{"skip":-,"name":"x"}])", std::nullopt},
        {"signs in a number", R"([{"skip":1-2+e,"name":"x"}])", std::nullopt},
        {"a leading zero", R"([{"skip":0123,"name":"x"}])", std::nullopt},
        {"a point without digits", R"([{"skip":1.,"name":"x"}])", std::nullopt},
        {"an exponent without digits", R"([{"skip":[1e],"name":"x"}])", std::nullopt},
        {"a number a double cannot hold", R"([{"skip":1e400,"name":"x"}])", std::nullopt},
        {"309 digits", R"([{"skip":-)" + std::string(309, '9') + R"(,"name":"x"}])", std::nullopt},
        {"a stray continuation byte", "[{\"skip\":\"\x80\",\"name\":\"x\"}]", std::nullopt},
        {"an overlong form", "[{\"skip\":\"\xC0\xAF\",\"name\":\"x\"}]", std::nullopt},
        {"an encoded surrogate", "[{\"skip\":\"\xED\xA0\x80\",\"name\":\"x\"}]", std::nullopt},
        {"beyond U+10FFFF", "[{\"skip\":\"\xF4\x90\x80\x80\",\"name\":\"x\"}]", std::nullopt},
        {"a cut sequence", "[{\"skip\":\"\xE2\x82\",\"name\":\"x\"}]", std::nullopt},
        {"bad UTF-8 in a key", "[{\"sk\xFFip\":1,\"name\":\"x\"}]", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (auto read : {&names, &namesAmong}) {
            JsonReader reader{std::string_view(c.document)};
            if (c.names) {
                EXPECT_EQ(read(reader), *c.names);
            } else {
                EXPECT_THROW(read(reader), FrontError);
            }
        }
    }
}

TEST(JsonReader, ReadsIntegersOnlyInRange)
{
    struct Case
    {
        const char *text;
        std::optional<long long> value; ///< none: out of range
    };
    const Case cases[] = {
        {"3", 3},
        {"-0", 0},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551617", std::nullopt},
        {"100000000000000000000000000000000000001", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader{std::string_view(c.text)};
        EXPECT_EQ(reader.readInteger(), c.value);
        reader.finish();
    }
    for (const char *text : {"1.0", "1e2", "\"1\"", "-", "01", "1x"}) {
        SCOPED_TRACE(text);
        JsonReader reader{std::string_view(text)};
        EXPECT_THROW(
            {
                reader.readInteger();
                reader.finish();
            },
            FrontError);
    }
}

TEST(JsonReader, ChecksCharactersAndNumbersThatARefillSplits)
{
    // A four-byte character and a number at every place around the end of the first buffer.
    kiv::front::test::TemporaryTree tree;
    const auto read = [&tree](const std::string &document) {
        const std::string path = tree.write("split.json", document);
        BoundedFileReader file(path, document.size());
        JsonReader reader(file);
        return names(reader);
    };
    constexpr std::size_t bufferSize = 65'536;
    for (std::size_t shift = 0; shift <= 4; ++shift) {
        SCOPED_TRACE(shift);
        // The character starts `shift` bytes before the end of the buffer, up to after it.
        const std::string before(bufferSize - 22 - 4 + shift, 'p');
        for (const bool valid : {true, false}) {
            const std::string character = valid ? "\xF0\x9F\x98\x80" : "\xF0\x9F\x98\x28";
            const std::string document = R"([{"skip":")" + before + R"(","name":"ab)" + character + R"("}])";
            if (valid) {
                EXPECT_EQ(read(document), std::vector<std::string>{"ab" + character});
            } else {
                EXPECT_THROW(read(document), FrontError);
            }
        }
        const std::string padding(bufferSize - 13 - 4 + shift, 'p');
        for (const std::string &number :
             {std::string("-1.25e-3"), std::string("1e400"), std::string("12-3")}) {
            SCOPED_TRACE(number);
            const std::string document = R"([{"skip":[")" + padding + R"(",)" + number + R"(],"name":"c"}])";
            if (number == "-1.25e-3") {
                EXPECT_EQ(read(document), std::vector<std::string>{"c"});
            } else {
                EXPECT_THROW(read(document), FrontError);
            }
        }
    }
}

TEST(JsonReader, RefusesWhatIsNotJson)
{
    const std::string documents[] = {
        R"([{"name":"a"})",     R"([{"name":"a",}])",     R"([{"name":"a" "x":1}])", "[{\"name\":\"a\nb\"}]",
        R"([{"name":"\q"}])",   R"([{"name":"\ud800"}])", R"([{"x":tru}])",          R"([{"x":[1,}])",
        R"([{"name":"a"}] [])", R"([{"x":"unterminated)", std::string(600, '['),     "[{\"name\":\"\xC3\"}]",
        "\xEF\xBB[]",
    };
    for (const std::string &document : documents) {
        SCOPED_TRACE(document);
        EXPECT_THROW(
            {
                JsonReader reader{std::string_view(document)};
                names(reader);
            },
            FrontError);
    }
}

TEST(JsonReader, FindsEachStopAtEveryPlaceInAWord)
{
    // Strings and indentation are scanned sixteen bytes at a time: put the quote, the escape, the
    // control character and the end of a space run at every offset of such a block.
    for (std::size_t offset = 0; offset <= 33; ++offset) {
        SCOPED_TRACE(offset);
        const std::string plain(offset, 'a');
        const std::string space = "\n" + std::string(offset, ' ') + "\t";
        const std::string document = "[" + space + "{" + space + R"("name")" + space + ":" + space + "\"" +
                                     plain + "\xC3\xA9\\\"b\"" + space + "}" + space + "]" + space;
        JsonReader reader{std::string_view(document)};
        EXPECT_EQ(names(reader), std::vector<std::string>{plain + "\xC3\xA9\"b"});

        const std::string skipped = "[" + space + R"({"skip":[")" + plain + R"(\"]",")" + plain + "\"" +
                                    space + "]," + space + R"("name":"x"}])";
        JsonReader skimmed{std::string_view(skipped)};
        EXPECT_EQ(namesAmong(skimmed), std::vector<std::string>{"x"});

        for (const char *key : {"name", "skip"}) {
            const std::string control =
                R"([{")" + std::string(key) + R"(":")" + plain + "\x1F" + plain + R"("}])";
            JsonReader refused{std::string_view(control)};
            EXPECT_THROW(names(refused), FrontError);
        }
    }
}
