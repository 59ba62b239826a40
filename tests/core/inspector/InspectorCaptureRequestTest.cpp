#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/inspector/InspectorCaptureRequest.h"
#include "core/inspector/InspectorEvent.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using InspectorCaptureRequest::Incomplete;
using InspectorCaptureRequest::Rejected;

const QString token = QString(64, u'A');

QByteArray request(const QByteArray &body, const QByteArray &headers)
{
    return "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

QByteArray standardHeaders(const QByteArray &body)
{
    return "X-KIV-Token: " + token.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n";
}

QString describe(const InspectorCaptureRequest::Result &result)
{
    if (const auto *rejected = std::get_if<Rejected>(&result)) {
        return QString::number(rejected->status) + u' ' + rejected->reason;
    }
    if (const auto *challenge = std::get_if<InspectorCaptureRequest::ProofRequest>(&result)) {
        return u"proof "_s + QString::fromLatin1(challenge->nonce) + u' ' +
               QString::number(challenge->length);
    }
    return std::holds_alternative<Incomplete>(result) ? u"incomplete"_s : u"accepted"_s;
}

TEST(InspectorCaptureRequest, AnswersEachRequestByTheFirstRuleThatApplies)
{
    const QByteArray body = R"({"kind":"dump","value":null})";
    const QByteArray headers = standardHeaders(body);
    const QByteArray tokenLine = "X-KIV-Token: " + token.toUtf8() + "\r\n";
    const QByteArray typeLine = "Content-Type: application/json\r\n";
    const QByteArray lengthLine = "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // A header block whose blank line begins at exactly `offset`.
    const auto paddedTo = [&](qsizetype offset) {
        QByteArray start = "POST /events HTTP/1.1\r\n" + headers + "X-Pad: ";
        start += QByteArray(offset - start.size(), 'p');
        return start + "\r\n\r\n" + body;
    };
    struct Case
    {
        const char *label;
        QByteArray bytes;
        QString answer;
    };
    const Case cases[] = {
        {"valid", request(body, headers), u"accepted"_s},
        {"8,192 bytes without a blank line", QByteArray(8'192, 'a'), u"incomplete"_s},
        {"8,193 bytes without a blank line", QByteArray(8'193, 'a'), u"431 Headers too large"_s},
        {"whole buffer too large", QByteArray(264'193, 'a'), u"413 Event too large"_s},
        {"blank line at 8,191", paddedTo(8'191), u"accepted"_s},
        {"blank line at 8,192", paddedTo(8'192), u"400 Invalid headers"_s},
        {"headers not UTF-8", "POST /events HTTP/1.1\r\nX-A: \xff\r\n\r\n", u"400 Invalid headers"_s},
        {"lower-case method", "post /events HTTP/1.1\r\n\r\n", u"404 POST /events required"_s},
        {"trailing slash", "POST /events/ HTTP/1.1\r\n\r\n", u"404 POST /events required"_s},
        {"query", "POST /events?a=1 HTTP/1.1\r\n\r\n", u"404 POST /events required"_s},
        {"two spaces", "POST  /events HTTP/1.1\r\n\r\n", u"404 POST /events required"_s},
        {"version 2", "POST /events HTTP/2\r\n\r\n", u"404 POST /events required"_s},
        {"line without a colon", request(body, headers + "Broken\r\n"), u"400 Invalid header"_s},
        {"folded line", request(body, headers + " folded: x\r\n"), u"400 Invalid header"_s},
        {"second token line", request(body, headers + "x-kiv-token: other\r\n"), u"400 Duplicate header"_s},
        {"origin", request(body, headers + "Origin: https://example.com\r\n"),
         u"403 Browser requests are not accepted"_s},
        {"origin and wrong token", request(body, "Origin: null\r\nX-KIV-Token: wrong\r\n"),
         u"403 Browser requests are not accepted"_s},
        {"token in another case",
         request(body, "X-KIV-Token: " + token.toLower().toUtf8() + "\r\n" + typeLine + lengthLine),
         u"401 Invalid capture token"_s},
        {"token header name in any case",
         request(body, "x-KiV-tOkEn: " + token.toUtf8() + "\r\n" + typeLine + lengthLine), u"accepted"_s},
        {"no token", request(body, typeLine + lengthLine), u"401 Invalid capture token"_s},
        {"transfer encoding", request(body, headers + "Transfer-Encoding: chunked\r\n"),
         u"400 Content-Length required"_s},
        {"space before the type's colon",
         request(body, tokenLine + "Content-Type : application/json\r\n" + lengthLine),
         u"415 JSON required"_s},
        {"type in capitals with a charset",
         request(body, tokenLine + "Content-Type: APPLICATION/JSON; charset=utf-8\r\n" + lengthLine),
         u"accepted"_s},
        {"type after a stray semicolon",
         request(body, tokenLine + "Content-Type: ;application/json\r\n" + lengthLine), u"accepted"_s},
        {"text type", request(body, tokenLine + "Content-Type: text/plain\r\n" + lengthLine),
         u"415 JSON required"_s},
        {"length 0", request(body, tokenLine + typeLine + "Content-Length: 0\r\n"),
         u"400 Content-Length required"_s},
        {"length with a plus", request(body, tokenLine + typeLine + "Content-Length: +28\r\n"),
         u"400 Content-Length required"_s},
        {"length with leading zeros", request(body, tokenLine + typeLine + "Content-Length: 00028\r\n"),
         u"accepted"_s},
        {"length 256,001", request({}, tokenLine + typeLine + "Content-Length: 256001\r\n"),
         u"413 Event too large"_s},
        {"body one byte short", request(body.chopped(1), headers), u"incomplete"_s},
        {"body one byte long", request(body + " ", headers), u"400 Unexpected trailing data"_s},
        {"too deep",
         request(QByteArray(33, '[') + QByteArray(33, ']'),
                 standardHeaders(QByteArray(33, '[') + QByteArray(33, ']'))),
         u"400 Event exceeds nesting or value-count limits"_s},
        {"no value", request(R"({"kind":"dump"})", standardHeaders(R"({"kind":"dump"})")),
         u"400 Invalid event"_s},
        {"capital kind",
         request(R"({"kind":"Dump","value":1})", standardHeaders(R"({"kind":"Dump","value":1})")),
         u"400 Invalid event"_s},
        // The sender's challenge: a nonce of hex digits, no body, never from a web page; what
        // follows it in the buffer is the next request's.
        {"challenge", "GET /proof?nonce=" + QByteArray(32, 'f') + " HTTP/1.1\r\nHost: a\r\n\r\nPOST",
         u"proof "_s + QString(32, u'f') + u" 71"_s},
        {"challenge, short nonce", "GET /proof?nonce=" + QByteArray(31, 'f') + " HTTP/1.1\r\n\r\n",
         u"400 Invalid proof request"_s},
        {"challenge, not hex", "GET /proof?nonce=" + QByteArray(32, 'g') + " HTTP/1.1\r\n\r\n",
         u"400 Invalid proof request"_s},
        {"challenge from a web page",
         "GET /proof?nonce=" + QByteArray(32, 'f') + " HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n",
         u"403 Browser requests are not accepted"_s},
        {"challenge with a body",
         "GET /proof?nonce=" + QByteArray(32, 'f') + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         u"400 Invalid proof request"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(InspectorCaptureRequest::parse(c.bytes, token)), c.answer);
    }
    EXPECT_EQ(describe(InspectorCaptureRequest::parse(
                  request(body, "X-KIV-Token: \r\n" + typeLine + lengthLine), {})),
              u"401 Invalid capture token"_s);

    const auto accepted =
        std::get<InspectorEventPayload>(InspectorCaptureRequest::parse(request(body, headers), token));
    EXPECT_EQ(accepted.kind, u"dump"_s);
    EXPECT_TRUE(accepted.value.isNull());
    EXPECT_FALSE(accepted.project || accepted.file || accepted.line || accepted.snapshot);
}

TEST(InspectorCaptureRequest, ProvesTheTokenForItsOwnPortOnly)
{
    const QByteArray nonce(32, 'a');
    const QByteArray proof = InspectorCaptureRequest::proof(token, 18765, nonce);
    EXPECT_EQ(proof.size(), 64);
    EXPECT_EQ(proof, InspectorCaptureRequest::proof(token, 18765, nonce));
    EXPECT_NE(proof, InspectorCaptureRequest::proof(token, 18766, nonce))
        << "a relayed answer proves nothing";
    EXPECT_NE(proof, InspectorCaptureRequest::proof(token, 18765, QByteArray(32, 'b')));
    EXPECT_NE(proof, InspectorCaptureRequest::proof(QString(64, u'B'), 18765, nonce));
}

TEST(InspectorCaptureRequest, WritesTheReplyByteForByte)
{
    EXPECT_EQ(InspectorCaptureRequest::reply(202, u"Accepted"_s),
              "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 14\r\nConnection: "
              "close\r\n\r\n{\"status\":202}");
}

TEST(InspectorCaptureRequest, KeepsTheValueAsPHPSentIt)
{
    // What json_encode writes for ['zeta' => 42, 'alpha' => [3, 2.5], 'mid' => PHP_INT_MAX].
    const QByteArray body =
        R"({"kind":"dump","value":{"zeta":42,"alpha":[3,2.5,-7],"mid":9223372036854775807,"big":18446744073709551615}})";
    const auto payload = std::get<InspectorEventPayload>(
        InspectorCaptureRequest::parse(request(body, standardHeaders(body)), token));
    const auto &object = std::get<InspectorValue::Object>(payload.value.value);
    QStringList keys;
    for (const auto &[key, member] : object) {
        keys << key;
    }
    EXPECT_EQ(keys, (QStringList{u"zeta"_s, u"alpha"_s, u"mid"_s, u"big"_s})) << "PHP's order, not sorted";
    EXPECT_EQ(object[0].second, InspectorValue{std::int64_t{42}});
    EXPECT_NE(object[0].second, InspectorValue{42.0}) << "an integer never equals a number";
    EXPECT_EQ(std::get<std::int64_t>(object[2].second.value), INT64_MAX);
    EXPECT_TRUE(std::holds_alternative<double>(object[3].second.value)) << "beyond PHP's integers";

    const QString text = payload.value.pretty();
    EXPECT_LT(text.indexOf(u"\"zeta\": 42,"_s), text.indexOf(u"\"alpha\""_s)) << text.toStdString();
    EXPECT_TRUE(text.contains(u"    3,\n    2.5,\n    -7\n"_s)) << text.toStdString();
    EXPECT_FALSE(text.contains(u"42.0"_s));
    const InspectorEvent event(payload, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(event.title().startsWith(u"{   \"zeta\": 42,"_s)) << event.title().toStdString();
}

TEST(InspectorCaptureRequest, FormatsTheValueAndTitleOfAnEvent)
{
    const auto read = [](const char *text) { return nlohmann::json::parse(text).get<InspectorValue>(); };
    EXPECT_EQ(read(R"("a/b")").pretty(), u"a/b"_s);
    EXPECT_TRUE(read(R"({"a":"x/y"})").pretty().contains(u"x/y"_s));

    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    QString text;
    for (int line = 0; line < 30; ++line) {
        text += QString(9, u'a') + u'\n';
    }
    payload.value = InspectorValue{text};
    const InspectorEvent event(payload, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(event.title().size(), 140);
    EXPECT_FALSE(event.title().contains(u'\n'));
    EXPECT_EQ(event.kind(), u"Dump"_s);
    // The weight counts the compact payload with escaped slashes plus the shown text.
    payload.value = InspectorValue{u"a/b"_s};
    const InspectorEvent slashed(payload, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
    EXPECT_EQ(slashed.retainedByteCount(), qsizetype(R"({"kind":"dump","value":"a\/b"})"_ba.size()) + 3);
}

} // namespace
} // namespace kiv
