#include "cli/front/JsonReader.h"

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
    // Strings and indentation are scanned eight bytes at a time: put the quote, the escape, the
    // control character and the end of a space run at every offset of such a word.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
        SCOPED_TRACE(offset);
        const std::string plain(offset, 'a');
        const std::string space = "\n" + std::string(offset, ' ') + "\t";
        const std::string document = "[" + space + "{" + space + R"("name")" + space + ":" + space + "\"" + plain +
                                     "\xC3\xA9\\\"b\"" + space + "}" + space + "]" + space;
        JsonReader reader{std::string_view(document)};
        EXPECT_EQ(names(reader), std::vector<std::string>{plain + "\xC3\xA9\"b"});

        const std::string control = R"([{"name":")" + plain + "\x1F" + plain + R"("}])";
        JsonReader refused{std::string_view(control)};
        EXPECT_THROW(names(refused), FrontError);
    }
}
