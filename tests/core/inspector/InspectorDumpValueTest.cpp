#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorDumpLimits.h"
#include "core/inspector/InspectorDumpValue.h"
#include "core/inspector/InspectorEventPayload.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Kind = InspectorDumpValue::Kind;

const QString ok = u"ok"_s;
const QString limitsMessage = u"The captured value exceeds KIV's structured-view limits."_s;

InspectorDumpValue leaf(Kind kind = Kind::integer)
{
    InspectorDumpValue value;
    value.type = kind;
    value.scalar = u"1"_s;
    return value;
}

InspectorDumpValue arrayOf(std::vector<InspectorDumpValue> values)
{
    InspectorDumpValue array;
    array.type = Kind::array;
    std::vector<InspectorDumpEntry> entries;
    for (std::size_t index = 0; index < values.size(); ++index) {
        entries.push_back(
            InspectorDumpEntry{QString::number(index), std::nullopt, std::nullopt, values[index]});
    }
    array.children = std::move(entries);
    return array;
}

/// A chain whose deepest value lies at `depth`.
InspectorDumpValue nestedDumpValue(int depth)
{
    InspectorDumpValue value = leaf();
    for (int level = 0; level < depth; ++level) {
        value = arrayOf({value});
    }
    return value;
}

/// `total` values: a root array of arrays of 64 leaves each, within every per-level limit.
InspectorDumpValue withValueCount(int total)
{
    int remaining = total - 1;
    std::vector<InspectorDumpValue> groups;
    while (remaining > 0) {
        const int leaves = std::min(remaining - 1, 64);
        groups.push_back(arrayOf(std::vector<InspectorDumpValue>(std::size_t(leaves), leaf())));
        remaining -= leaves + 1;
    }
    return arrayOf(groups);
}

QString outcomeOf(const InspectorDumpValue &value)
{
    return test::outcome([&value] { value.validate(); });
}

TEST(InspectorDumpValue, KeepsEachSnapshotLimitAtItsEdge)
{
    InspectorDumpValue longScalar = leaf(Kind::string);
    InspectorDumpValue twoByteText = leaf(Kind::string);
    twoByteText.scalar = QString(10'000, QChar(0x00e9));
    InspectorDumpValue negativeCount = leaf();
    negativeCount.count = -1;
    InspectorDumpValue zeroCount = leaf();
    zeroCount.count = 0;
    InspectorDumpValue longName = arrayOf({leaf()});
    (*longName.children)[0].key = QString(1'025, u'k');
    InspectorDumpValue longDeclarer = arrayOf({leaf()});
    (*longDeclarer.children)[0].declaredBy = QString(1'024, u'k');
    // The first entry's whole subtree is checked before the second entry's name.
    InspectorDumpValue deepThenLongName = arrayOf({nestedDumpValue(8), leaf()});
    (*deepThenLongName.children)[1].key = QString(1'025, u'k');

    struct Case
    {
        const char *label;
        InspectorDumpValue value;
        QString outcome;
    };
    longScalar.scalar = QString(24'576, u'a');
    InspectorDumpValue longerScalar = longScalar;
    longerScalar.scalar->append(u'a');
    const Case cases[] = {
        {"512 values", withValueCount(512), ok},
        {"513 values", withValueCount(513), limitsMessage},
        {"depth 8", nestedDumpValue(8), ok},
        {"depth 9", nestedDumpValue(9), limitsMessage},
        {"scalar of 24,576 bytes", longScalar, ok},
        {"scalar of 24,577 bytes", longerScalar, limitsMessage},
        {"10,000 two-byte characters", twoByteText, ok},
        {"65 children", arrayOf(std::vector<InspectorDumpValue>(65, leaf())), ok},
        {"66 children", arrayOf(std::vector<InspectorDumpValue>(66, leaf())), limitsMessage},
        {"key of 1,025 bytes", longName, u"The captured property name is too long."_s},
        {"declaring class of 1,024 bytes", longDeclarer, ok},
        {"count -1", negativeCount, limitsMessage},
        {"count 0", zeroCount, ok},
        {"deep subtree before a long name", deepThenLongName, limitsMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcomeOf(c.value), c.outcome);
    }
}

TEST(InspectorDumpValue, ChecksThePayloadFieldsBeforeItsSnapshot)
{
    const auto payload = [](QString kind) {
        InspectorEventPayload made;
        made.kind = std::move(kind);
        return made;
    };
    InspectorEventPayload emoji = payload(u"dump"_s);
    emoji.project = QString();
    for (int index = 0; index < 200; ++index) {
        emoji.project->append(QString::fromUtf8("\xf0\x9f\x91\x8d"));
    }
    InspectorEventPayload tooManyEmoji = emoji;
    tooManyEmoji.project->append(QString::fromUtf8("\xf0\x9f\x91\x8d"));
    InspectorEventPayload lineZero = payload(u"log"_s);
    lineZero.line = 0;
    InspectorEventPayload negativeLine = payload(u"log"_s);
    negativeLine.line = -1;
    InspectorEventPayload deepSnapshot = payload(u"dump"_s);
    deepSnapshot.snapshot = nestedDumpValue(9);

    const QString invalid = u"The captured event is invalid."_s;
    struct Case
    {
        const char *label;
        InspectorEventPayload payload;
        QString outcome;
    };
    const Case cases[] = {
        {"dump", payload(u"dump"_s), ok},
        {"capital D", payload(u"Dump"_s), invalid},
        {"200 emoji", emoji, ok},
        {"201 emoji", tooManyEmoji, invalid},
        {"line 0", lineZero, ok},
        {"line -1", negativeLine, invalid},
        {"snapshot too deep", deepSnapshot, limitsMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&c] { InspectorDumpLimits::validate(c.payload); }), c.outcome);
    }
}

TEST(InspectorDumpValue, ScansBoundsWithoutDecoding)
{
    const auto numbers = [](int count) {
        QByteArray text = "[";
        for (int index = 0; index < count; ++index) {
            text += index == 0 ? "1" : ",1";
        }
        return text + "]";
    };
    struct Case
    {
        const char *label;
        QByteArray bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"lone closing bracket", "]", false},
        {"open string", "[\"abc", false},
        {"lone backslash in a string", "\"abc\\", false},
        {"11,999 numbers", numbers(11'999), true},
        {"12,000 numbers", numbers(12'000), false},
        {"32 levels", QByteArray(32, '[') + QByteArray(32, ']'), true},
        {"33 levels", QByteArray(33, '[') + QByteArray(33, ']'), false},
        {"brackets inside a string", "[\"" + QByteArray(40, '[') + "\"]", true},
        {"mixed brackets close each other", "[}", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(InspectorDumpLimits::validJSON(c.bytes, 32), c.valid);
    }
}

TEST(InspectorDumpValue, RoundTripsWithoutNullKeysAndRefusesUnknownWords)
{
    InspectorDumpValue object;
    object.type = Kind::object;
    object.className = u"App\\User"_s;
    object.reference = 1;
    object.count = 2;
    object.truncated = true;
    object.children = std::vector<InspectorDumpEntry>{
        {u"secret"_s, InspectorDumpEntry::Visibility::isPrivate, u"App\\User"_s, leaf(Kind::string)},
        {u"name"_s, InspectorDumpEntry::Visibility::isPublic, std::nullopt, leaf(Kind::null)}};
    const nlohmann::json written = object;
    EXPECT_EQ(written.dump().find("null,"), std::string::npos);
    EXPECT_FALSE(written.at("children").at(1).contains("declaredBy"));
    EXPECT_EQ(written.get<InspectorDumpValue>(), object);

    for (const char *text :
         {R"({"type":"integer"})", R"({"type":"int","count":"3"})",
          R"({"type":"array","children":[{"key":"a","visibility":"open","value":{"type":"null"}}]})"}) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(nlohmann::json::parse(text).get<InspectorDumpValue>());
    }
    const auto read =
        nlohmann::json::parse(R"({"type":"int","scalar":null,"extra":1})").get<InspectorDumpValue>();
    EXPECT_FALSE(read.scalar.has_value());
}

TEST(InspectorDumpValue, SummarisesEachKind)
{
    InspectorDumpValue text = leaf(Kind::string);
    text.scalar = u"line one\nline two"_s + QString(300, u'x');
    InspectorDumpValue object;
    object.type = Kind::object;
    object.count = 1;
    InspectorDumpValue reference;
    reference.type = Kind::reference;
    InspectorDumpValue truncated;
    truncated.type = Kind::truncated;
    InspectorDumpValue boolean;
    boolean.type = Kind::boolean;

    EXPECT_EQ(text.summary(), u"\"line one\\nline two"_s + QString(200 - 17, u'x') + u"\""_s);
    EXPECT_EQ(arrayOf({leaf(), leaf()}).summary(), u"Array · 2 items"_s);
    EXPECT_EQ(object.summary(), u"Object · 1 properties"_s);
    EXPECT_EQ(reference.summary(), u"Reference #0"_s);
    EXPECT_EQ(truncated.summary(), u"Capture limit reached"_s);
    EXPECT_EQ(boolean.summary(), u"bool"_s);
}

} // namespace
} // namespace kiv
