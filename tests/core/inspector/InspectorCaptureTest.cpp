#include <sys/socket.h>
#include <sys/stat.h>

#include <set>

#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/inspector/InspectorCapture.h"
#include "support/EventWait.h"
#include "support/FakeSiblingApp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// One request over a real loopback connection, read until the receiver closes it, with the
/// event loop running so the receiver can answer.
QByteArray exchange(quint16 port, const QByteArray &request, bool closeSending = false)
{
    QTcpSocket socket;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(request);
    if (closeSending) {
        socket.flush();
        ::shutdown(static_cast<int>(socket.socketDescriptor()), SHUT_WR);
    }
    EXPECT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                                std::chrono::seconds(20)));
    answer += socket.readAll();
    return answer;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

QByteArray eventRequest(const QString &token, const QByteArray &body, const QByteArray &extra = {})
{
    return "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KIV-Token: " + token.toUtf8() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

QByteArray dumpBody(const QByteArray &value, const QByteArray &project = "blog")
{
    return R"({"kind":"dump","project":")" + project + R"(","value":)" + value + "}";
}

class InspectorCaptureTest : public testing::Test
{
protected:
    DataRoot root() const { return DataRoot(m_folder.path()); }

    /// A receiver listening on a free loopback port.
    std::unique_ptr<InspectorCapture> listening(bool deferHistory = false) const
    {
        auto capture = std::make_unique<InspectorCapture>(root(), deferHistory);
        capture->start(test::freeLoopbackPort());
        EXPECT_TRUE(test::waitUntil([&] { return capture->isListening(); }));
        return capture;
    }

    QTemporaryDir m_folder;
};

TEST_F(InspectorCaptureTest, KeepsAcceptedEventsAndRefusesBrowsersAndWrongTokens)
{
    const std::unique_ptr<InspectorCapture> capture = listening();
    const quint16 port = capture->port();

    EXPECT_TRUE(exchange(port, eventRequest(capture->token(), dumpBody("1")))
                    .startsWith("HTTP/1.1 202 Accepted\r\n"));
    ASSERT_EQ(capture->events().size(), 1u);
    EXPECT_EQ(capture->events().front().payload().project, u"blog"_s);

    const QByteArray browser =
        exchange(port, eventRequest(capture->token(), dumpBody("2"), "Origin: http://evil.example\r\n"));
    EXPECT_TRUE(browser.startsWith("HTTP/1.1 403 Browser requests are not accepted\r\n"))
        << browser.toStdString();
    EXPECT_TRUE(browser.endsWith("{\"status\":403}"));
    EXPECT_TRUE(exchange(port, eventRequest(QString(64, u'0'), dumpBody("3"))).startsWith("HTTP/1.1 401 "));
    EXPECT_TRUE(exchange(port, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 "));
    // A sender that stops halfway is closed at once without an answer.
    EXPECT_EQ(exchange(port, eventRequest(capture->token(), dumpBody("4")).chopped(3), true), QByteArray());
    EXPECT_EQ(capture->events().size(), 1u);

    // Paused: answered, not kept.
    capture->setPaused(true);
    EXPECT_TRUE(exchange(port, eventRequest(capture->token(), dumpBody("5"))).startsWith("HTTP/1.1 202 "));
    EXPECT_EQ(capture->events().size(), 1u);
    test::awaitWithin(capture->flushHistory());
}

TEST_F(InspectorCaptureTest, IdleConnectionsGiveTheirPlacesToAWorkingSenderOldestFirst)
{
    const std::unique_ptr<InspectorCapture> capture = listening();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int index = 0; index < InspectorCapture::mostConnections; ++index) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), capture->port());
        // Accepted one by one, so the first socket is the oldest the receiver holds.
        ASSERT_TRUE(test::waitUntil([&] { return capture->openConnections() == index + 1; }));
    }
    // A sender finding every place taken by idle connections is still answered, and the oldest
    // idle connection is the one closed for it.
    EXPECT_TRUE(
        exchange(capture->port(), eventRequest(capture->token(), dumpBody("1"))).startsWith("HTTP/1.1 202 "));
    EXPECT_EQ(capture->events().size(), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return idle.front()->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(idle.back()->state(), QAbstractSocket::ConnectedState);
    idle.clear();
    ASSERT_TRUE(test::waitUntil([&] { return capture->openConnections() == 0; }));
    EXPECT_TRUE(
        exchange(capture->port(), eventRequest(capture->token(), dumpBody("2"))).startsWith("HTTP/1.1 202 "));
    test::awaitWithin(capture->flushHistory());
}

TEST_F(InspectorCaptureTest, ClosesAHalfRequestAfterItsDeadline)
{
    const std::unique_ptr<InspectorCapture> capture = listening();
    EXPECT_EQ(exchange(capture->port(), eventRequest(capture->token(), dumpBody("1")).chopped(3)),
              QByteArray());
}

TEST_F(InspectorCaptureTest, ListensOnLoopbackOnlyWithAPrivateConfiguration)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    std::unique_ptr<InspectorCapture> capture = listening();
    const quint16 port = capture->port();
    QTcpSocket outside;
    // Every address of this machine other than loopback is refused: nothing listens there.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol) {
            continue;
        }
        outside.connectToHost(address, port);
        EXPECT_FALSE(outside.waitForConnected(2'000)) << address.toString().toStdString();
        outside.abort();
    }
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(root().inspectorConfiguration()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const nlohmann::json saved =
        nlohmann::json::parse(readAll(root().inspectorConfiguration()).toStdString());
    EXPECT_EQ(saved.at("port").get<int>(), port);
    EXPECT_EQ(QString::fromStdString(saved.at("token").get<std::string>()), capture->token());
    EXPECT_EQ(capture->endpoint(), u"http://127.0.0.1:%1/events"_s.arg(port));

    // Ports below 1024 and a second start change nothing.
    capture->start(1023);
    capture->start(port == 20000 ? 20001 : 20000);
    EXPECT_EQ(capture->port(), port);
    EXPECT_FALSE(capture->error());

    // A stop before the listener reported ready leaves it stopped.
    capture->stop();
    capture->start();
    capture->stop();
    QCoreApplication::processEvents();
    EXPECT_FALSE(capture->isListening() || capture->isStarting());

    // The saved token and port come back; a bad token is replaced along with its port.
    const QString token = capture->token();
    capture.reset();
    EXPECT_EQ(InspectorCapture(root(), false).token(), token);
    test::writeFile(root().inspectorConfiguration(),
                    R"({"token":")" + QByteArray(63, 'A') + R"(","port":20000})", 0600);
    const InspectorCapture replaced(root(), false);
    EXPECT_NE(replaced.token(), token);
    EXPECT_EQ(replaced.token().size(), 64);
    EXPECT_EQ(replaced.port(), InspectorCapture::defaultPort);
}

TEST_F(InspectorCaptureTest, ADamagedConfigurationIsKeptBesideOnceAndSaid)
{
    const QString path = root().inspectorConfiguration();
    const QString kept = path + u".damaged"_s;
    const std::pair<const char *, QByteArray> damages[] = {
        {"not JSON", R"({"token":"AB)"}, {"empty", ""}, {"wrong types", R"({"token":7,"port":"20000"})"}};
    for (const auto &[label, bytes] : damages) {
        SCOPED_TRACE(label);
        QFile::remove(kept);
        test::writeFile(path, bytes, 0600);
        const InspectorCapture capture(root(), false);
        EXPECT_EQ(capture.configurationNotice(),
                  u"KIV could not read its dump capture settings "_s + path +
                      u"; the file was kept as inspector.json.damaged and new capture settings are used."_s);
        EXPECT_EQ(readAll(kept), bytes);
        EXPECT_EQ(nlohmann::json::parse(readAll(path).toStdString()).at("port").get<int>(), capture.port());
    }
    // Once: a later damage leaves the first copy as it is.
    test::writeFile(path, "second", 0600);
    EXPECT_EQ(InspectorCapture(root(), false).configurationNotice(), std::nullopt);
    EXPECT_EQ(readAll(kept), QByteArray(R"({"token":7,"port":"20000"})"));
    // A readable file with values it refuses is no damage: the defaults replace it, as always.
    QFile::remove(kept);
    test::writeFile(path, R"({"token":")" + QByteArray(63, 'A') + R"(","port":20000})", 0600);
    EXPECT_EQ(InspectorCapture(root(), false).configurationNotice(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(kept));
}

// A newer version's file is read for what this one knows and written back with all the rest.
TEST_F(InspectorCaptureTest, KeepsWhatANewerVersionStoredInTheConfiguration)
{
    const QString path = root().inspectorConfiguration();
    const QByteArray token(64, 'a');
    const QByteArray newer = R"({"formatVersion":2,"newer":{"limit":1.50,"on":true},"port":20000,"token":")" +
                             token + R"(","zz":123456789012345678901234567890})";
    test::writeFile(path, newer, 0600);
    {
        const InspectorCapture capture(root(), false);
        EXPECT_EQ(capture.configurationNotice(), std::nullopt);
        EXPECT_EQ(capture.port(), 20000);
        EXPECT_EQ(capture.token(), QString::fromLatin1(token));
    }
    EXPECT_EQ(readAll(path), newer);
    EXPECT_FALSE(QFileInfo::exists(path + u".damaged"_s));
}

// One process per test on purpose: once the sibling was seen, the refusal lasts for the process.
TEST(InspectorCaptureCoexistence, WritesNoConfigurationIntoTheFolderTheSiblingHolds)
{
    const test::FakeHome home;
    const QString shared = home.filePath(u".local/share/"_s + KIVIdentity::legacyExecutableName);
    QDir().mkpath(shared);
    ASSERT_EQ(KIVPaths::root(), shared);
    const test::FakeSiblingApp sibling;
    const DataRoot root(shared);
    {
        InspectorCapture capture(root, false);
        EXPECT_EQ(capture.error(), WorkspaceCoexistence::guidance);
        EXPECT_FALSE(QFileInfo::exists(root.inspectorConfiguration())) << "a first file was created";
    }
    // The sibling's own file, which this KIV cannot read, is left as it is.
    test::writeFile(root.inspectorConfiguration(), "{\"sibling\":true}", 0600);
    InspectorCapture capture(root, false);
    capture.start(test::freeLoopbackPort());
    EXPECT_FALSE(capture.isListening() || capture.isStarting());
    EXPECT_EQ(capture.error(), WorkspaceCoexistence::guidance);
    EXPECT_EQ(readAll(root.inspectorConfiguration()), QByteArray("{\"sibling\":true}"));
}

TEST_F(InspectorCaptureTest, RetainsTheNewestEventsWithinTheLimits)
{
    InspectorCapture capture(root(), false);
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    for (int index = 0; index < 501; ++index) {
        payload.value = InspectorValue{double(index)};
        capture.receive(payload);
    }
    ASSERT_EQ(capture.events().size(), 500u);
    EXPECT_EQ(capture.events().front().payload().value, InspectorValue{500.0});
    EXPECT_EQ(capture.events().back().payload().value, InspectorValue{1.0});
    test::awaitWithin(capture.flushHistory());

    InspectorCapture big(DataRoot(m_folder.filePath(u"big"_s)), false);
    payload.value = InspectorValue{QString(100'000, u'x')};
    for (int index = 0; index < 90; ++index) {
        big.receive(payload);
    }
    EXPECT_LE(big.retainedBytes(), InspectorCapture::mostRetainedBytes);
    EXPECT_LT(big.events().size(), 90u);
    test::awaitWithin(big.flushHistory());
}

TEST_F(InspectorCaptureTest, KeepsOnlyTheScopedProjectsEvents)
{
    const QString project = m_folder.filePath(u"projects/blog"_s);
    QDir().mkpath(project);
    const QString link = m_folder.filePath(u"linked"_s);
    QFile::link(project, link);
    InspectorCapture capture(root(), false);
    capture.setProjectScope(project);
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    const std::vector<std::pair<std::optional<QString>, bool>> cases{
        {std::nullopt, false},
        {link, true},
        {m_folder.filePath(u"projects/./other/../blog"_s), true},
        {u"blog"_s, true},
        {u"shop"_s, false},
        {m_folder.filePath(u"projects"_s), false},
        {m_folder.filePath(u"projects/blogger"_s), false},
    };
    std::size_t kept = 0;
    for (const auto &[name, keeps] : cases) {
        SCOPED_TRACE(name.value_or(u"none"_s).toStdString());
        payload.project = name;
        capture.receive(payload);
        kept += keeps ? 1 : 0;
        EXPECT_EQ(capture.events().size(), kept);
    }
    test::awaitWithin(capture.flushHistory());
}

TEST_F(InspectorCaptureTest, ScopesBySiteFolderAndDocumentRootWhereTheBridgeRan)
{
    // PHP-FPM runs a site's scripts in their own folder: for a site served from public/, that
    // folder or one below it, never the project folder itself.
    const QString project = m_folder.filePath(u"projects/blog"_s);
    const QString served = m_folder.filePath(u"served/blog-root"_s);
    QDir().mkpath(project + u"/public/admin"_s);
    QDir().mkpath(served);
    InspectorCapture capture(root(), false);
    capture.setProjectScope(project, served);
    struct Case
    {
        const char *label;
        std::optional<QString> project;
        std::optional<QString> folder;
        bool keeps;
    };
    const Case cases[] = {
        {"public folder", u"public"_s, project + u"/public"_s, true},
        {"below it", u"admin"_s, project + u"/public/admin"_s, true},
        {"document root elsewhere", u"blog-root"_s, served, true},
        {"another site's public folder", u"public"_s, m_folder.filePath(u"projects/shop/public"_s), false},
        {"a name alone from an older bridge", u"public"_s, std::nullopt, false},
        {"the project's name from an older bridge", u"blog"_s, std::nullopt, true},
    };
    std::size_t kept = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        InspectorEventPayload payload;
        payload.kind = u"dump"_s;
        payload.project = c.project;
        payload.folder = c.folder;
        capture.receive(payload);
        kept += c.keeps ? 1 : 0;
        EXPECT_EQ(capture.events().size(), kept);
    }
    // A new scope does not keep the last one's document root.
    capture.setProjectScope(m_folder.filePath(u"projects/shop"_s));
    InspectorEventPayload elsewhere;
    elsewhere.kind = u"dump"_s;
    elsewhere.folder = served;
    capture.receive(elsewhere);
    EXPECT_EQ(capture.events().size(), kept);
    test::awaitWithin(capture.flushHistory());
}

TEST_F(InspectorCaptureTest, NamesThePortThatIsTaken)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    InspectorCapture capture(root(), false);
    capture.start(holder.serverPort());
    ASSERT_TRUE(test::waitUntil([&] { return !capture.isStarting(); }));
    EXPECT_FALSE(capture.isListening());
    EXPECT_EQ(capture.error(),
              u"Capture port %1 is in use by another program. Choose another capture port."_s.arg(
                  holder.serverPort()));
}

TEST_F(InspectorCaptureTest, SavesKeptEventsAndMergesThemAfterARestart)
{
    std::vector<QUuid> ids;
    {
        const std::unique_ptr<InspectorCapture> capture = listening(true);
        EXPECT_TRUE(capture->isLoadingHistory());
        for (const QByteArray value : {"1", "2"}) {
            EXPECT_TRUE(exchange(capture->port(), eventRequest(capture->token(), dumpBody(value)))
                            .startsWith("HTTP/1.1 202 "));
        }
        test::awaitWithin(capture->flushHistory());
        EXPECT_FALSE(capture->isLoadingHistory());
        EXPECT_FALSE(capture->historyError());
        for (const InspectorEvent &event : capture->events()) {
            ids.push_back(event.id());
        }
        capture->stop();
    }
    InspectorCapture restarted(root(), true);
    InspectorEventPayload live;
    live.kind = u"log"_s;
    restarted.receive(live);
    test::awaitWithin(restarted.loadHistory());
    test::awaitWithin(restarted.flushHistory());
    ASSERT_EQ(restarted.events().size(), 3u);
    EXPECT_EQ(restarted.events()[0].payload().kind, u"log"_s);
    // Two events of the same millisecond may come back in either order.
    EXPECT_EQ((std::set<QUuid>{restarted.events()[1].id(), restarted.events()[2].id()}),
              (std::set<QUuid>{ids[0], ids[1]}));

    test::awaitWithin(restarted.clear());
    EXPECT_TRUE(restarted.events().empty());
    EXPECT_FALSE(restarted.historyError());
    EXPECT_TRUE(InspectorCapture(root(), false).events().empty());
}

TEST_F(InspectorCaptureTest, KeepsTheListWhenTheHistoryCannotBeCleared)
{
    InspectorCapture capture(root(), false);
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    capture.receive(payload);
    test::awaitWithin(capture.flushHistory());
    ::chmod(QFile::encodeName(root().file(u"inspector"_s)).constData(), 0755);
    test::awaitWithin(capture.clear());
    EXPECT_EQ(capture.events().size(), 1u);
    ASSERT_TRUE(capture.historyError());
    EXPECT_TRUE(capture.historyError()->startsWith(u"Dump history could not be cleared. "_s));
    EXPECT_FALSE(capture.isClearingHistory());
}

} // namespace
} // namespace kiv
