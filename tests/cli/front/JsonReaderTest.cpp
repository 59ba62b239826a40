#include "cli/front/JsonReader.h"

#include <optional>

#include <gtest/gtest.h>

#include "cli/front/BoundedFile.h"
#include "cli/front/FrontError.h"
#include "front/FrontFixture.h"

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
        document += std::string(index ? "," : "") + R"({"skip":[")" + padding + R"(\"",1.5e3,true,null,{}],)" +
                    R"("name":"\/n)" + std::to_string(index) + R"(\u00e9\ud83d\ude00"})";
        expected.push_back("/n" + std::to_string(index) + "\u00e9\U0001F600");
    }
    document += "]\n";
    kiv::front::test::TemporaryTree tree;
    const std::string path = tree.write("big.json", document);
    BoundedFile file(path, document.size());
    JsonReader streamed(file);
    EXPECT_EQ(names(streamed), expected);
    BoundedFile again(path, document.size());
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
        {"nested values", R"([{"skip":{"a":[1,[2,{"b":"}"}],[]],"c":{},"d":[{}]},"name":"x","e":[null]}])", x},
        {"escaped keys", R"([{"sk\u0069p":{"name":"y"},"n\u0061me":"x"}])", x},
        {"spaces everywhere", "[ {\t\"skip\" : [ 1 , { } ] ,\r\n \"name\" :\"x\" } ]", x},
        {"an empty object", "[{}]", std::vector<std::string>{}},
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
        {"too deeply nested", R"([{"skip":)" + std::string(600, '[') + std::string(600, ']') + R"(,"name":"x"}])",
         std::nullopt},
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

TEST(JsonReader, RefusesWhatIsNotJson)
{
    const std::string documents[] = {
        R"([{"name":"a"})",         R"([{"name":"a",}])",     R"([{"name":"a" "x":1}])", "[{\"name\":\"a\nb\"}]",
        R"([{"name":"\q"}])",       R"([{"name":"\ud800"}])", R"([{"x":tru}])",          R"([{"x":[1,}])",
        R"([{"name":"a"}] [])",     R"([{"x":"unterminated)", std::string(600, '['),
    };
    for (const std::string &document : documents) {
        SCOPED_TRACE(document);
        JsonReader reader{std::string_view(document)};
        EXPECT_THROW(names(reader), FrontError);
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
        const std::string document = "[" + space + "{" + space + R"("name")" + space + ":" + space + "\"" + plain +
                                     "\xC3\xA9\\\"b\"" + space + "}" + space + "]" + space;
        JsonReader reader{std::string_view(document)};
        EXPECT_EQ(names(reader), std::vector<std::string>{plain + "\xC3\xA9\"b"});

        const std::string skipped = "[" + space + R"({"skip":[")" + plain + R"(\"]",")" + plain + "\"" + space +
                                    "]," + space + R"("name":"x"}])";
        JsonReader skimmed{std::string_view(skipped)};
        EXPECT_EQ(namesAmong(skimmed), std::vector<std::string>{"x"});

        for (const char *key : {"name", "skip"}) {
            const std::string control = R"([{")" + std::string(key) + R"(":")" + plain + "\x1F" + plain + R"("}])";
            JsonReader refused{std::string_view(control)};
            EXPECT_THROW(names(refused), FrontError);
        }
    }
}
