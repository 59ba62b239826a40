#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/foundation/StoredDate.h"
#include "core/inspector/InspectorDumpTree.h"
#include "core/inspector/InspectorEvent.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

InspectorEvent event(const nlohmann::json &value,
                     const std::optional<nlohmann::json> &snapshot = std::nullopt)
{
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    payload.value = value.get<InspectorValue>();
    if (snapshot) {
        payload.snapshot = snapshot->get<InspectorDumpValue>();
    }
    return InspectorEvent(payload, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
}

nlohmann::json nested(int levels)
{
    nlohmann::json value = 1;
    for (int level = 0; level < levels; ++level) {
        value = nlohmann::json::array({value});
    }
    return value;
}

TEST(InspectorDumpTreeTest, FollowsAValidSnapshotWithVisibilitiesAndObjectNumbers)
{
    const nlohmann::json snapshot{
        {"type", "object"},
        {"className", "App\\User"},
        {"reference", 7},
        {"count", 1},
        {"children",
         {{{"key", "secret"}, {"visibility", "private"}, {"value", {{"type", "string"}, {"scalar", "x"}}}}}}};
    const InspectorDumpPresentation shown =
        InspectorDumpPresentation::build(event(nlohmann::json::object(), snapshot));
    EXPECT_EQ(shown.root.type, u"object"_s);
    EXPECT_TRUE(shown.root.summary.startsWith(u"App\\User"_s)) << shown.root.summary.toStdString();
    EXPECT_TRUE(shown.root.detail.endsWith(u"\nObject #7"_s)) << shown.root.detail.toStdString();
    ASSERT_TRUE(shown.node(u"root/0"_s));
    EXPECT_EQ(shown.node(u"root/0"_s)->name, u"secret \u00B7 private"_s);
    EXPECT_FALSE(shown.node(u"root/99"_s));
    EXPECT_FALSE(shown.node(std::nullopt));
    EXPECT_EQ(shown.root.find(u"root"_s), &shown.root);

    const nlohmann::json truncated{{"type", "array"}, {"count", 3}, {"truncated", true}};
    const InspectorDumpNode cut = InspectorDumpNode::tree(event(nlohmann::json::array(), truncated));
    EXPECT_TRUE(cut.summary.endsWith(u" \u2026"_s));
    EXPECT_EQ(cut.detail, cut.summary.chopped(2) + u"\nCapture truncated this value."_s);
}

TEST(InspectorDumpTreeTest, BoundsThePlainTreeOfAnyValue)
{
    // 5,000 numbers: the root takes one value of the 2,000, its children the rest.
    nlohmann::json numbers = nlohmann::json::array();
    for (int index = 0; index < 5'000; ++index) {
        numbers.push_back(index);
    }
    const InspectorDumpNode big = InspectorDumpNode::tree(event(numbers));
    ASSERT_TRUE(big.children);
    EXPECT_EQ(big.children->size(), 1'999u);
    EXPECT_EQ(big.summary, u"Array \u00B7 5000 items"_s);
    EXPECT_TRUE(big.detail.endsWith(u"limited to 2,000 values. Text retains the full bounded capture."_s));
    nlohmann::json exact = nlohmann::json::array();
    for (int index = 0; index < 1'999; ++index) {
        exact.push_back(index);
    }
    EXPECT_TRUE(InspectorDumpNode::tree(event(exact)).detail.contains(u"limited to 2,000 values"_s))
        << "the budget ran out at the last child";

    const InspectorDumpPresentation deep = InspectorDumpPresentation::build(event(nested(30)));
    QString id = u"root"_s;
    for (int depth = 0; depth < 25; ++depth) {
        id += u"/0"_s;
    }
    ASSERT_TRUE(deep.node(id));
    EXPECT_EQ(deep.node(id)->summary, u"Display depth limit reached"_s);
    EXPECT_EQ(deep.node(id)->type, u"limit"_s);

    const InspectorDumpNode object =
        InspectorDumpNode::tree(event({{"b", 1.0}, {"a", "line\nbreak"}, {"c", {}}}));
    EXPECT_EQ((*object.children)[0].name, u"a"_s);
    EXPECT_EQ((*object.children)[0].summary, u"\"line\\nbreak\""_s);
    EXPECT_EQ((*object.children)[0].detail, u"line\nbreak"_s);
    EXPECT_EQ((*object.children)[1].summary, u"1.0"_s);
    EXPECT_EQ((*object.children)[2].type, u"null"_s);
    const InspectorDumpNode empty = InspectorDumpNode::tree(event(nlohmann::json::array()));
    EXPECT_FALSE(empty.children);
    EXPECT_EQ(empty.summary, u"Array \u00B7 0 items"_s);

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(test::outcome([&] { InspectorDumpPresentation::build(event(numbers), cancelled); }),
              u"cancelled"_s);
}

} // namespace
} // namespace kiv
