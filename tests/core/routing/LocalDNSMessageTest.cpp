#include "core/routing/LocalDNSMessage.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/routing/DNSWire.h"
#include "core/routing/LocalDNSHostSet.h"

namespace kiv {
namespace {

using test::encodedName;
using test::optRecord;
using test::TestAnswer;
using test::TestQuery;

const LocalDNSHostSet hosts({QStringLiteral("blog.test"), QStringLiteral("shop.test")});

/// The answer `response` gives, checked against the one written over the query in its own
/// buffer, as the server's datagram batch does.
std::optional<QByteArray> answerTo(const TestQuery &query, const LocalDNSHostSet &names = hosts)
{
    const QByteArray bytes = query.bytes();
    const std::optional<QByteArray> answer = LocalDNSMessage::response(bytes, names);
    QByteArray buffer = bytes;
    buffer.resize(std::max(bytes.size(), LocalDNSMessage::largestResponse));
    const std::optional<qsizetype> length = LocalDNSMessage::writeResponse(
        QByteArrayView(buffer.constData(), bytes.size()), names, buffer.data());
    EXPECT_EQ(length.has_value(), answer.has_value());
    if (answer && length) {
        EXPECT_EQ(buffer.first(*length), *answer) << "the answer written over its query";
    }
    return answer;
}

TEST(LocalDNSMessage, AnswersListedNameWithLoopbackEchoingTheQuestionAsAsked)
{
    const TestQuery query{.id = 0xBEEF, .name = encodedName("BLOG.Test")};
    const QByteArray question = query.bytes().mid(12);
    const QByteArray expected = QByteArray::fromHex("BEEF 8500 0001 0001 0000 0000") + question +
                                QByteArray::fromHex("C00C 0001 0001 00000001 0004 7F000001");
    EXPECT_EQ(answerTo(query), expected);
}

TEST(LocalDNSMessage, DecidesCodeAndAddressByNameClassAndType)
{
    struct Case
    {
        const char *label;
        const char *name;
        quint16 type;
        quint16 klass;
        quint8 code;
        quint16 answers;
    };
    const Case cases[] = {
        {"listed, A", "blog.test", 1, 1, 0, 1},
        {"listed, ANY", "shop.test", 255, 1, 0, 1},
        {"listed, AAAA", "blog.test", 28, 1, 0, 0},
        {"listed, MX", "blog.test", 15, 1, 0, 0},
        {"listed, CHAOS", "blog.test", 1, 3, 5, 0},
        {"unlisted .test", "nope.test", 1, 1, 3, 0},
        {"unlisted .test, CHAOS", "nope.test", 1, 3, 5, 0},
        {"below a listed name", "www.blog.test", 1, 1, 3, 0},
        {"outside .test", "example.com", 1, 1, 5, 0},
        {"bare test", "test", 1, 1, 5, 0},
        {"ends in test without the dot", "blogtest", 1, 1, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const TestQuery query{.name = encodedName(c.name), .type = c.type, .klass = c.klass};
        const std::optional<QByteArray> bytes = answerTo(query);
        ASSERT_TRUE(bytes);
        const TestAnswer answer = TestAnswer::parse(*bytes);
        EXPECT_EQ(answer.id, query.id);
        EXPECT_EQ(answer.flags, 0x85);  // QR, AA, RD as asked
        EXPECT_EQ(answer.code, c.code); // RA and Z clear
        EXPECT_EQ(answer.questions, 1);
        EXPECT_EQ(answer.answers, c.answers);
        EXPECT_EQ(answer.authorities, 0);
        EXPECT_EQ(answer.additionals, 0);
        EXPECT_EQ(answer.body.size(), query.bytes().size() - 12 + c.answers * 16);
        EXPECT_TRUE(answer.body.startsWith(query.bytes().mid(12)));
    }
}

TEST(LocalDNSMessage, KeepsRecursionDesiredButNeverTruncationOrItsOwnFlags)
{
    struct Case
    {
        const char *label;
        quint8 queryFlags;
        quint8 answerFlags;
    };
    const Case cases[] = {
        {"plain", 0x00, 0x84},
        {"recursion desired", 0x01, 0x85},
        {"authoritative and truncated bits set by the asker", 0x06, 0x84},
        {"all three", 0x07, 0x85},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QByteArray> bytes = answerTo(TestQuery{.flags = c.queryFlags});
        ASSERT_TRUE(bytes);
        EXPECT_EQ(TestAnswer::parse(*bytes).flags, c.answerFlags);
    }
}

TEST(LocalDNSMessage, AcceptsOneOptRecordAndAnswersWithoutOne)
{
    for (const quint16 optionBytes : {0, 12}) {
        SCOPED_TRACE(optionBytes);
        const TestQuery query{.additionals = 1, .trailer = optRecord(optionBytes)};
        const std::optional<QByteArray> bytes = answerTo(query);
        ASSERT_TRUE(bytes);
        const TestAnswer answer = TestAnswer::parse(*bytes);
        EXPECT_EQ(answer.additionals, 0);
        EXPECT_EQ(answer.answers, 1);
        EXPECT_EQ(bytes->size(), query.bytes().size() - optRecord(optionBytes).size() + 16);
    }
}

TEST(LocalDNSMessage, RefusesEverythingButOneStandardQuestion)
{
    const QByteArray pointerName = QByteArray::fromHex("04626c6f67c00c"); // "blog" then a pointer
    QByteArray optOfOtherType = optRecord();
    optOfOtherType[2] = 1;
    QByteArray optWithOwner = optRecord();
    optWithOwner[0] = 1;
    struct Case
    {
        const char *label;
        TestQuery query;
    };
    const Case cases[] = {
        {"a response", {.flags = 0x81}},
        {"opcode 1", {.flags = 0x08}},
        {"opcode 2 with RD", {.flags = 0x11}},
        {"no question", {.questions = 0}},
        {"two questions", {.questions = 2}},
        {"an answer record", {.answers = 1}},
        {"an authority record", {.authorities = 1}},
        {"two additional records", {.additionals = 2, .trailer = optRecord() + optRecord()}},
        {"label of 64 bytes", {.name = encodedName(std::string(64, 'a').append(".test"))}},
        {"label with a space", {.name = encodedName("my blog.test")}},
        {"label with DEL", {.name = encodedName("blog\x7f.test")}},
        {"label with a high byte", {.name = encodedName("bl\xc3\xb6g.test")}},
        {"label with a control byte", {.name = encodedName("blog\t.test")}},
        {"compression pointer", {.name = pointerName}},
        {"pointer as the first byte", {.name = QByteArray::fromHex("c00c")}},
        {"root name", {.name = QByteArray(1, '\0')}},
        {"byte behind the question", {.trailer = QByteArray(1, '\0')}},
        {"OPT announced but missing", {.additionals = 1}},
        {"OPT with a stray byte", {.additionals = 1, .trailer = optRecord() + QByteArray(1, '\0')}},
        {"OPT shorter than its length", {.additionals = 1, .trailer = optRecord(4).chopped(1)}},
        {"OPT cut in its fixed part", {.additionals = 1, .trailer = optRecord().chopped(1)}},
        {"additional record of another type", {.additionals = 1, .trailer = optOfOtherType}},
        {"OPT with an owner name", {.additionals = 1, .trailer = optWithOwner}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(answerTo(c.query), std::nullopt);
    }
}

TEST(LocalDNSMessage, RefusesEveryCutOfAGoodQueryAndGarbage)
{
    const QByteArray whole = TestQuery{.additionals = 1, .trailer = optRecord(8)}.bytes();
    ASSERT_TRUE(LocalDNSMessage::response(whole, hosts));
    for (qsizetype length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(LocalDNSMessage::response(whole.first(length), hosts), std::nullopt);
    }
    // A name that never ends: labels up to the last byte of the message.
    QByteArray endless = TestQuery{}.bytes().first(12);
    while (endless.size() < 92) {
        endless.append(QByteArray::fromHex("03616161"));
    }
    EXPECT_EQ(LocalDNSMessage::response(endless, hosts), std::nullopt);
}

TEST(LocalDNSMessage, LimitsMessageToFourKilobytesAndNameTo255Bytes)
{
    // The OPT data pads a good query to an exact total size.
    const auto paddedTo = [](qsizetype total) {
        const qsizetype fixed = TestQuery{.additionals = 1, .trailer = optRecord()}.bytes().size();
        return TestQuery{.additionals = 1, .trailer = optRecord(static_cast<quint16>(total - fixed))}.bytes();
    };
    EXPECT_EQ(paddedTo(4096).size(), 4096);
    EXPECT_TRUE(LocalDNSMessage::response(paddedTo(4096), hosts));
    EXPECT_EQ(LocalDNSMessage::response(paddedTo(4097), hosts), std::nullopt);
    EXPECT_EQ(LocalDNSMessage::response(TestQuery{}.bytes().first(12), hosts), std::nullopt);

    // Each label costs its length + 1: 3 x 64 + 57 + 5 = 254 bytes, one more is too long.
    const std::string longest = std::string(63, 'a')
                                    .append(".")
                                    .append(63, 'b')
                                    .append(".")
                                    .append(63, 'c')
                                    .append(".")
                                    .append(56, 'd')
                                    .append(".test");
    const LocalDNSHostSet longHosts({QString::fromStdString(longest)});
    const std::optional<QByteArray> answered = answerTo(TestQuery{.name = encodedName(longest)}, longHosts);
    ASSERT_TRUE(answered);
    EXPECT_EQ(TestAnswer::parse(*answered).answers, 1);
    EXPECT_EQ(answered->size(), LocalDNSMessage::largestResponse);
    EXPECT_EQ(LocalDNSMessage::response(TestQuery{.name = encodedName("d" + longest)}.bytes(), longHosts),
              std::nullopt);
}

} // namespace
} // namespace kiv
