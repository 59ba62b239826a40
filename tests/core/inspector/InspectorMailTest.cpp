#include <gtest/gtest.h>

#include <QTcpServer>

#include "core/inspector/InspectorMailClient.h"
#include "core/inspector/InspectorMailInboxState.h"
#include "core/inspector/InspectorMailSafety.h"
#include "fixtures/MailCatcherFixture.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Json = nlohmann::json;

QByteArray bigEndian(std::uint32_t value)
{
    const char bytes[4]{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                        static_cast<char>(value >> 8), static_cast<char>(value)};
    return QByteArray(bytes, 4);
}

/// A PNG's headers (no pixels are ever decoded): its size and, for more than one frame, an
/// animation chunk.
QByteArray png(std::uint32_t width, std::uint32_t height, std::uint32_t frames = 1)
{
    QByteArray bytes("\x89PNG\r\n\x1A\n", 8);
    bytes += bigEndian(13) + "IHDR" + bigEndian(width) + bigEndian(height) + QByteArray("\x08\x06\0\0\0", 5) +
             bigEndian(0);
    if (frames > 1) {
        bytes += bigEndian(8) + "acTL" + bigEndian(frames) + bigEndian(0) + bigEndian(0);
    }
    return bytes + bigEndian(0) + "IEND" + bigEndian(0);
}

TEST(InspectorMailRecordsTest, DecodesStrictlyAndNamesWhatIsMissing)
{
    const InspectorMailPage page = InspectorMailPage::decode(
        R"({"messages":[{"ID":"a1","From":{"Name":"","Address":"dev@example.test"},"Username":""},
                        {"ID":"b2","Subject":"Hi","From":{},"Username":"shop","Extra":1}],"total":2})");
    ASSERT_EQ(page.messages.size(), 2u);
    EXPECT_FALSE(page.messagesCount);
    EXPECT_EQ(page.messages[0].title(), u"(No subject)"_s);
    EXPECT_EQ(page.messages[0].inbox(), u"Unsorted"_s);
    EXPECT_EQ(page.messages[0].from->display(), u"dev@example.test"_s);
    EXPECT_EQ(page.messages[1].from->display(), u"Unknown sender"_s);
    EXPECT_EQ(page.messages[1].inbox(), u"shop"_s);
    EXPECT_EQ((InspectorMailAddress{u"Dev"_s, u"dev@example.test"_s}).full(), u"Dev <dev@example.test>"_s);
    for (const QByteArray &broken :
         {QByteArray(R"({"messages":[]})"), QByteArray(R"({"messages":[{"ID":null}],"total":1})"),
          QByteArray(R"({"messages":[{"ID":"x","Subject":3}],"total":1})"),
          QByteArray(R"({"messages":[],"total":2.5})"), QByteArray(R"({"messages":[],"total":1e3})"),
          QByteArray(R"({"messages":[],"total":18446744073709551615})"),
          QByteArray(R"({"messages":[],"total":1,"messages_count":0.5})"),
          QByteArray(R"({"messages":[{"ID":"x","Attachments":1.5}],"total":1})")}) {
        EXPECT_EQ(test::outcome([&] { InspectorMailPage::decode(broken); }), u"json error"_s)
            << broken.toStdString();
    }

    EXPECT_EQ(test::outcome([] {
                  InspectorMailMessage::decode(R"({"ID":"m","Attachments":[{"PartID":"p","Size":2.5}]})");
              }),
              u"json error"_s);

    const InspectorMailWindowID window{QUuid::createUuid(), u"m-1"_s};
    EXPECT_EQ(InspectorMailWindowID::fromStored(window.stored()), window);
    EXPECT_EQ(Json::parse(window.stored().toStdString()).size(), 2u);
    EXPECT_NE(qHash(window), qHash(InspectorMailWindowID{window.instanceID, u"m-2"_s}));
}

TEST(InspectorMailSafetyTest, EmbedsOnlyCheckedImagesAndWrapsTheBodyInAStrictPolicy)
{
    const std::vector<std::pair<QString, QString>> ids{
        {u"  <logo@example.test>  "_s, u"logo@example.test"_s},
        {u"<<logo>>"_s, u"logo"_s},
        {u"<< >>"_s, u" "_s},
        {u"<>"_s, QString()},
        {u"   "_s, QString()},
    };
    for (const auto &[raw, expected] : ids) {
        EXPECT_EQ(InspectorMailSafety::contentID(raw), expected) << raw.toStdString();
    }

    const QString image = u"data:image/png;base64,iVBORw0KGgo="_s;
    const std::map<QString, QString> resources{
        {u"logo@example.test"_s, image},
        {u"page"_s, u"data:text/html;base64,PHNjcmlwdD4="_s},
        {u"broken"_s, u"data:image/jpeg;base64,AAAA\nAAAA"_s},
    };
    const QString html =
        uR"x(<img src="CID:logo%40example.test"><div style="background:url(cid:logo@example.test)">)x"
        uR"x(<img src="cid:page"><img src='cid:broken'><img src="cid:other">)x"_s;
    EXPECT_EQ(InspectorMailSafety::replacingContentIDs(html, resources),
              u"<img src=\""_s + image + u"\"><div style=\"background:url("_s + image +
                  uR"x()"><img src="cid:page"><img src='cid:broken'><img src="cid:other">)x"_s);

    const QString empty = InspectorMailSafety::document(QString());
    EXPECT_EQ(empty.toUtf8().size(), 660 + 14);
    EXPECT_TRUE(empty.endsWith(u"<body></body></html>"_s));
    EXPECT_TRUE(empty.contains(u"img-src data:; style-src 'unsafe-inline'"_s));
}

TEST(InspectorMailInboxStateTest, TakesOnlyPagesOfTheCurrentLoadAndSource)
{
    const auto summary = [](const char *id) { return InspectorMailSummary{.id = QString::fromLatin1(id)}; };
    InspectorMailInboxState state;
    const QUuid early = state.revision();
    EXPECT_FALSE(state.apply(InspectorMailPage{.messages = {summary("a")}, .total = 1}, early))
        << "no page is taken while no source is set";

    const QUuid source = QUuid::createUuid();
    state.begin(source);
    EXPECT_FALSE(state.apply(InspectorMailPage{.messages = {summary("a")}, .total = 1}, early));
    const QUuid current = state.revision();
    ASSERT_TRUE(state.apply(InspectorMailPage{.messages = {summary("a"), summary("b"), summary("a")},
                                              .total = 500,
                                              .messagesCount = 37},
                            current));
    EXPECT_EQ(state.total(), 37);
    state.selection = u"b"_s;
    state.markRead(u"a"_s);
    EXPECT_EQ(state.messages()[0].read, true);
    EXPECT_FALSE(state.messages()[2].read) << "only the first of a repeated id";
    state.markRead(u"z"_s);

    // The same source keeps the list until the next page; the selection follows what is listed.
    state.begin(source);
    EXPECT_EQ(state.messages().size(), 3u);
    EXPECT_FALSE(state.apply(InspectorMailPage{.total = 0}, current));
    ASSERT_TRUE(state.apply(InspectorMailPage{.messages = {summary("b")}, .total = 500}, state.revision()));
    EXPECT_EQ(state.total(), 500);
    EXPECT_EQ(state.selection, u"b"_s);
    ASSERT_TRUE(state.apply(InspectorMailPage{.messages = {summary("c")}, .total = 1}, state.revision()));
    EXPECT_FALSE(state.selection);

    state.selection = u"c"_s;
    state.begin(std::nullopt);
    EXPECT_TRUE(state.messages().empty());
    EXPECT_EQ(state.total(), 0);
    EXPECT_FALSE(state.selection);
}

class InspectorMailClientTest : public ::testing::Test
{
protected:
    InspectorMailClientTest()
        : m_client(m_catcher.port())
    {}

    template <typename T> QString outcome(QCoro::Task<T> task) { return test::awaitOutcome(std::move(task)); }

    void store(int count, const char *username = "")
    {
        for (int index = 0; index < count; ++index) {
            m_catcher.messages.push_back(Json{
                {"ID",
                 QStringLiteral("m%1").arg(m_catcher.messages.size(), 5, 10, QLatin1Char('0')).toStdString()},
                {"Subject", "Hello"},
                {"Username", username}});
        }
    }

    test::MailCatcherFixture m_catcher;
    InspectorMailClient m_client;
};

TEST_F(InspectorMailClientTest, RefusesBadPortsAndIdentifiersBeforeSending)
{
    for (const int port : {1023, 65536}) {
        EXPECT_EQ(test::outcome([port] { InspectorMailClient client(port); }),
                  u"The mail service port is invalid."_s);
    }
    EXPECT_EQ(InspectorMailClient(65535).baseURL(), u"http://127.0.0.1:65535"_s);
    const QString invalid = u"The mail server returned an invalid message identifier."_s;
    for (const QString &id :
         {QString(200, u'a'), u"."_s, u".."_s, u"a/b"_s, u"a b"_s, u"a%2e"_s, u"é"_s, QString()}) {
        EXPECT_EQ(test::outcome([&] { InspectorMailClient::component(id); }), invalid) << id.toStdString();
        EXPECT_EQ(outcome(m_client.message(id)), invalid);
    }
    EXPECT_EQ(outcome(m_client.deleteMessages({u"fine"_s, u"../x"_s})), invalid);
    EXPECT_TRUE(m_catcher.requests().empty());
    EXPECT_EQ(InspectorMailClient::component(QString(199, u'a')).size(), 199);
    EXPECT_EQ(InspectorMailClient::component(u"a.b-c_9"_s), u"a.b-c_9"_s);
}

TEST_F(InspectorMailClientTest, ListsSearchesAndReadsMessages)
{
    m_catcher.messages.push_back(Json{{"ID", "m1"}, {"Subject", "a: b&c"}});
    m_catcher.raw[u"m1"_s] = "Subject: caf\xff\r\n";
    EXPECT_EQ(test::awaitWithin(m_client.messages(QString(), -5)).messages.size(), 1u);
    const InspectorMailPage found = test::awaitWithin(m_client.messages(u"a: b&c"_s, 0));
    ASSERT_EQ(found.messages.size(), 1u);
    ASSERT_EQ(m_catcher.requests().size(), 2u);
    EXPECT_EQ(m_catcher.requests()[0].target, u"/api/v1/messages?limit=100&start=0"_s);
    EXPECT_EQ(m_catcher.requests()[1].target, u"/api/v1/search?limit=100&start=0&query=a%3A%20b%26c"_s);

    EXPECT_EQ(test::awaitWithin(m_client.message(u"m1"_s)).subject, u"a: b&c"_s);
    EXPECT_EQ(test::awaitWithin(m_client.raw(u"m1"_s)), u"Subject: caf\uFFFD\r\n"_s);
    const QString headers = test::awaitWithin(m_client.headers(u"m1"_s));
    EXPECT_LT(headers.indexOf(u"\"From\""_s), headers.indexOf(u"\"To\""_s));
    EXPECT_TRUE(headers.contains(u'\n'));
    m_catcher.answers[u"/api/v1/message/m1/headers"_s] = {.body = "To: b@example.test"};
    EXPECT_EQ(test::awaitWithin(m_client.headers(u"m1"_s)), u"To: b@example.test"_s);
}

TEST_F(InspectorMailClientTest, ReadsAnswersWithinTheirLimitAndNeverFollowsRedirects)
{
    const QString path = u"/api/v1/message/m1/raw"_s;
    const auto fetch = [&](qint64 limit) {
        return test::awaitOutcome(m_client.request(path, {}, "GET", std::nullopt, limit));
    };
    m_catcher.answers[path] = {.body = QByteArray(10, 'x')};
    EXPECT_EQ(fetch(10), u"ok"_s);
    m_catcher.answers[path] = {.body = QByteArray(10, 'x'), .omitLength = true};
    EXPECT_EQ(fetch(10), u"ok"_s);
    EXPECT_EQ(fetch(9), u"This message exceeds KIV\u2019s preview size limit."_s);
    // Refused by its announced length, before any of the body counts. (A server that announces
    // more than it sends makes Qt's reply report the short body twice, with a warning of its own.)
    m_catcher.answers[path] = {.body = QByteArray(11, 'x'), .announcedLength = 11};
    EXPECT_EQ(fetch(10), u"This message is too large to preview. Open it in Mailpit to inspect it."_s);
    const QString unavailable =
        u"The local mail server could not complete this request. Check that Mailpit is running."_s;
    QTcpServer elsewhere; // where the redirect points
    ASSERT_TRUE(elsewhere.listen(QHostAddress::LocalHost));
    m_catcher.answers[path] = {
        .status = 302,
        .extraHeaders = "Location: http://127.0.0.1:" + QByteArray::number(elsewhere.serverPort()) + "/\r\n"};
    const std::size_t beforeRedirect = m_catcher.requests().size();
    EXPECT_EQ(fetch(10), unavailable);
    EXPECT_EQ(m_catcher.requests().size(), beforeRedirect + 1);
    EXPECT_FALSE(elsewhere.hasPendingConnections() || elsewhere.waitForNewConnection(0))
        << "the redirect was not followed";
    for (const int status : {404, 500}) {
        m_catcher.answers[path] = {.status = status};
        EXPECT_EQ(fetch(10), unavailable);
        // The status counts before the size a failing answer announces.
        m_catcher.answers[path] = {.status = status, .body = QByteArray(11, 'x'), .announcedLength = 11};
        EXPECT_EQ(fetch(10), unavailable);
    }
}

TEST_F(InspectorMailClientTest, AnAnswerThatDoesNotDecodeIsOneSentenceQuotingNoMail)
{
    m_catcher.messages.push_back(Json{{"ID", "m1"}, {"Subject", "Hello"}});
    const QString unreadable = u"The local mail server sent an answer KIV could not read."_s;
    const QString list = u"/api/v1/messages"_s;
    const QString message = u"/api/v1/message/m1"_s;
    struct Case
    {
        const char *label;
        QString path;
        QByteArray body;
    };
    const Case cases[] = {
        {"a field of the wrong type", list, R"({"messages":[{"ID":3}],"total":1})"},
        {"a broken document quoting mail", list, R"({"messages":[{"ID":"m1","Subject":"secret plans)"},
        {"a message that is no object", message, R"(["secret plans"])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_catcher.answers[c.path] = {.body = c.body};
        const QString outcome = c.path == list ? this->outcome(m_client.messages(QString(), 0))
                                               : this->outcome(m_client.message(u"m1"_s));
        EXPECT_EQ(outcome, unreadable);
        m_catcher.answers.erase(c.path);
    }
}

TEST_F(InspectorMailClientTest, ReviewsAnInboxAndDeletesItInBatches)
{
    store(2'000, "shop");
    store(500);
    const InspectorMailDeletionReview unsorted = test::awaitWithin(m_client.reviewDeletion(u"Unsorted"_s));
    EXPECT_EQ(unsorted.count(), 500);
    InspectorMailDeletionReview all = test::awaitWithin(m_client.reviewDeletion(std::nullopt));
    ASSERT_EQ(all.count(), 2'500);
    EXPECT_TRUE(std::is_sorted(all.messageIDs.begin(), all.messageIDs.end()));

    m_catcher.failingDeletion = 2;
    const std::size_t before = m_catcher.requests().size();
    EXPECT_EQ(test::awaitOutcome(m_client.deleteReviewed(all)),
              u"The local mail server could not complete this request. Check that Mailpit is running."_s);
    ASSERT_EQ(m_catcher.requests().size(), before + 2) << "the batch after a failing one is not sent";
    EXPECT_EQ(Json::parse(m_catcher.requests().back().body.toStdString()).at("IDs").size(), 1'000u);
    EXPECT_EQ(m_catcher.messages.size(), 1'500u);

    all.port = m_client.port() + 1;
    EXPECT_EQ(test::awaitOutcome(m_client.deleteReviewed(all)),
              u"The mail service changed after this deletion was reviewed. Review the inbox again."_s);
    EXPECT_EQ(
        test::awaitOutcome(m_client.deleteReviewed(InspectorMailDeletionReview{.port = m_client.port()})),
        u"There are no reviewed messages to delete."_s);
    EXPECT_EQ(test::awaitOutcome(m_client.deleteMessages({})), u"Select a message to delete."_s);

    store(98'501); // 100,001 in all
    const std::size_t beforeReview = m_catcher.requests().size();
    EXPECT_EQ(
        test::awaitOutcome(m_client.reviewDeletion(std::nullopt)),
        u"This inbox exceeds the 100,000-message review limit. Narrow the inbox or manage it in Mailpit."_s);
    EXPECT_EQ(m_catcher.requests().size(), beforeReview + 1)
        << "refused on its first page, not after reading all";
}

TEST_F(InspectorMailClientTest, PreviewsOnlyTheMessagesOwnCheckedImages)
{
    Json inlineParts = Json::array();
    const auto part = [&](const char *id, const char *type, const QByteArray &bytes,
                          std::optional<qint64> size = {}) {
        Json entry{{"PartID", id}, {"ContentID", std::string("<") + id + ">"}, {"ContentType", type}};
        if (size) {
            entry["Size"] = *size;
        }
        inlineParts.push_back(entry);
        m_catcher.parts[u"m1/"_s + QString::fromLatin1(id)] = bytes;
    };
    part("logo", "IMAGE/PNG; name=logo.png", png(16'384, 1'525));
    part("anim", "image/png", png(500, 500, 200));
    part("bomb", "image/png", png(5'001, 5'000));
    part("wide", "image/png", png(16'385, 1));
    part("flip", "image/png", png(10, 10, 201));
    part("pdf", "image/png", "%PDF-1.7");
    part("svg", "image/svg+xml", "<svg/>");
    part("huge", "image/png", png(1, 1), 2'000'001);
    inlineParts.push_back(Json{{"PartID", "plain"}, {"ContentType", "image/png"}});
    QTcpServer remote; // what a remote image would reach
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost));
    const std::string remoteImage = "http://127.0.0.1:" + std::to_string(remote.serverPort()) + "/x";
    m_catcher.messages.push_back(
        Json{{"ID", "m1"},
             {"HTML", R"(<img src="cid:logo"><img src="cid:anim"><img src=")" + remoteImage + "\">"},
             {"Inline", inlineParts}});
    const InspectorMailMessage message = test::awaitWithin(m_client.message(u"m1"_s));
    const std::size_t before = m_catcher.requests().size();
    const InspectorMailPreview preview = test::awaitWithin(m_client.preview(message));
    EXPECT_EQ(preview.embeddedImages, 2);
    EXPECT_EQ(preview.blockedImages, 6);
    EXPECT_EQ(m_catcher.requests().size(), before + 6) << "SVG and oversized parts are refused unfetched";
    EXPECT_TRUE(preview.html.startsWith(u"<img src=\"data:image/png;base64,"_s +
                                        QString::fromLatin1(png(16'384, 1'525).toBase64())));
    EXPECT_TRUE(preview.html.contains(QString::fromStdString(remoteImage)))
        << "left for the document's policy and the web view's interceptor to block (the mail page's "
           "test renders such a message and asserts both refusals)";
    EXPECT_FALSE(remote.waitForNewConnection(0)) << "building the preview fetches nothing remote";
}

} // namespace
} // namespace kiv
