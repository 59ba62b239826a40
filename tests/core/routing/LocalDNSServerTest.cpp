#include "core/routing/LocalDNSServer.h"

#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/DNSWire.h"
#include "core/routing/LocalDNSHostSet.h"
#include "core/routing/LocalDNSMessage.h"
#include "core/routing/LoopbackAddress.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::framed;
using test::TcpDNSClient;
using test::TestAnswer;
using test::TestQuery;
using test::UdpDNSClient;

const QSet<QString> siteNames{QStringLiteral("blog.test"), QStringLiteral("shop.test")};

QString startError(LocalDNSServer &server, quint16 port, const QSet<QString> &hosts = siteNames)
{
    try {
        server.start(port, hosts);
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

/// Starts `server` on a loopback port that is free for both UDP and TCP.
quint16 startOnFreePort(LocalDNSServer &server, const QSet<QString> &hosts = siteNames)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const quint16 port = test::freeLoopbackPort();
        if (startError(server, port, hosts).isEmpty()) {
            return port;
        }
    }
    ADD_FAILURE() << "no loopback port was free for UDP and TCP";
    return 0;
}

/// One UDP exchange: the answer to `query`, or nothing when none came.
std::optional<TestAnswer> askOverUdp(quint16 port, const TestQuery &query)
{
    const UdpDNSClient client(port);
    client.send(query.bytes());
    const std::optional<QByteArray> answer = client.receive();
    if (!answer) {
        return std::nullopt;
    }
    return TestAnswer::parse(*answer);
}

QString runDig(quint16 port, const QString &name, bool overTcp)
{
    QStringList arguments{
        QStringLiteral("@127.0.0.1"), QStringLiteral("-p"),       QString::number(port),    name,
        QStringLiteral("A"),          QStringLiteral("+tries=1"), QStringLiteral("+time=5")};
    if (overTcp) {
        arguments << QStringLiteral("+tcp");
    }
    QProcess dig;
    dig.start(QStringLiteral("dig"), arguments);
    if (!dig.waitForFinished(20'000)) {
        ADD_FAILURE() << "dig did not finish: " << dig.errorString().toStdString();
    }
    return QString::fromUtf8(dig.readAllStandardOutput());
}

TEST(LocalDNSServer, AnswersDigOverUdpAndTcp)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server, {QStringLiteral("Blog.Test")});
    ASSERT_TRUE(server.isRunning());
    EXPECT_EQ(server.port(), port);

    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "TCP" : "UDP");
        const QString listed = runDig(port, QStringLiteral("BLOG.test"), overTcp);
        EXPECT_TRUE(listed.contains(QStringLiteral("status: NOERROR"))) << listed.toStdString();
        EXPECT_TRUE(listed.contains(QStringLiteral("flags: qr aa rd;"))) << listed.toStdString();
        const QRegularExpression record(QStringLiteral("^BLOG\\.test\\.\\s+1\\s+IN\\s+A\\s+127\\.0\\.0\\.1$"),
                                        QRegularExpression::MultilineOption);
        EXPECT_TRUE(record.match(listed).hasMatch()) << listed.toStdString();

        const QString unknown = runDig(port, QStringLiteral("nope.test"), overTcp);
        EXPECT_TRUE(unknown.contains(QStringLiteral("status: NXDOMAIN"))) << unknown.toStdString();
        EXPECT_TRUE(unknown.contains(QStringLiteral("ANSWER: 0,"))) << unknown.toStdString();

        const QString outside = runDig(port, QStringLiteral("example.com"), overTcp);
        EXPECT_TRUE(outside.contains(QStringLiteral("status: REFUSED"))) << outside.toStdString();
    }
}

TEST(LocalDNSServer, RefusesPrivilegedPortsAndASecondStart)
{
    LocalDNSServer server;
    EXPECT_EQ(startError(server, 1023), QStringLiteral("Choose an available unprivileged DNS port."));
    EXPECT_EQ(startError(server, 0), QStringLiteral("Choose an available unprivileged DNS port."));
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), 0);

    // 1024 is unprivileged: it may be taken by another program here, but it is never refused as such.
    EXPECT_NE(startError(server, 1024), QStringLiteral("Choose an available unprivileged DNS port."));
    server.stop();

    const quint16 port = startOnFreePort(server);
    EXPECT_EQ(startError(server, test::freeLoopbackPort()),
              QStringLiteral("Choose an available unprivileged DNS port."));
    EXPECT_TRUE(server.isRunning());
    EXPECT_EQ(server.port(), port);
    EXPECT_TRUE(syncWait(LocalDNSMessage::probe(QStringLiteral("blog.test"), port)));
}

TEST(LocalDNSServer, FailsToStartOnAPortAnotherProgramHolds)
{
    const quint16 udpPort = test::freeLoopbackPort();
    const FileDescriptor udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopbackAddress(udpPort);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

    QTcpServer tcp;
    ASSERT_TRUE(tcp.listen(QHostAddress::LocalHost, 0));

    LocalDNSServer server;
    for (const quint16 port : {udpPort, tcp.serverPort()}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(startError(server, port),
                  QStringLiteral("Could not start KIV DNS: Address already in use"));
        EXPECT_FALSE(server.isRunning());
    }
    startOnFreePort(server);
    EXPECT_TRUE(server.isRunning());
}

TEST(LocalDNSServer, AppliesANewHostSetToTheNextQuery)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server, {});
    const TestQuery query{.name = test::encodedName("blog.test")};
    std::optional<TestAnswer> answer = askOverUdp(port, query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 3);

    server.update({QStringLiteral("BLOG.TEST"), QStringLiteral("example.com")});
    answer = askOverUdp(port, query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, 0);
    EXPECT_EQ(answer->answers, 1);
    EXPECT_EQ(askOverUdp(port, TestQuery{.name = test::encodedName("example.com")})->code, 5);
}

TEST(LocalDNSServer, DropsMalformedDatagramsSilentlyAndKeepsServing)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    const UdpDNSClient client(port);
    const QByteArray good = TestQuery{}.bytes();
    const QByteArray datagrams[] = {
        QByteArray(),
        good.first(12),
        good.chopped(1),
        TestQuery{.flags = 0x81}.bytes(),
        TestQuery{.name = QByteArray::fromHex("c00c")}.bytes(),
        TestQuery{.additionals = 1, .trailer = test::optRecord(4096)}.bytes(), // above the size limit
        QByteArray(9000, '\x01'),                                              // above the buffer
        QByteArray::fromHex("ffffffffffffffffffffffffffffffff"),
    };
    for (const QByteArray &datagram : datagrams) {
        client.send(datagram);
    }
    // Only the good query sent last gets a reply.
    client.send(TestQuery{.id = 0x7777}.bytes());
    const std::optional<QByteArray> reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(TestAnswer::parse(*reply).id, 0x7777);
    EXPECT_EQ(TestAnswer::parse(*reply).answers, 1);
}

TEST(LocalDNSServer, EveryClientOfABurstGetsTheAnswersToItsOwnQueries)
{
    // Bursts from several clients at once are read by both of the server's threads: each answer
    // must still go to the client that asked, carry its query's id and name and say whether
    // that name is known.
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    constexpr int clients = 8;
    constexpr int burst = 64;
    std::vector<int> wrong(clients, 0);
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([port, client, &wrong] {
            const UdpDNSClient socket(port);
            std::vector<TestQuery> sent;
            for (int index = 0; index < burst; ++index) {
                sent.push_back(TestQuery{.id = static_cast<quint16>(client << 8 | index),
                                         .name = test::encodedName(index % 2 ? "shop.test" : "nope.test")});
                socket.send(sent.back().bytes());
            }
            std::vector<bool> seen(burst, false);
            for (int index = 0; index < burst; ++index) {
                const std::optional<QByteArray> reply = socket.receive();
                if (!reply) {
                    wrong[client] += burst - index;
                    return;
                }
                const TestAnswer answer = TestAnswer::parse(*reply);
                const int asked = answer.id & 0xFF;
                const bool known = asked % 2 == 1;
                if (answer.id >> 8 != client || asked >= burst || seen[asked] ||
                    !answer.body.startsWith(sent[asked].name) || answer.code != (known ? 0 : 3) ||
                    answer.answers != (known ? 1 : 0)) {
                    ++wrong[client];
                }
                seen[asked] = true;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(clients, 0));
}

TEST(LocalDNSServer, AnswersOneFramedQueryPerTcpConnection)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    const QByteArray query = TestQuery{.id = 0x5151}.bytes();
    const QByteArray expected = framed(*LocalDNSMessage::response(query, LocalDNSHostSet(siteNames)));

    struct Case
    {
        const char *label;
        std::vector<QByteArray> pieces;
        bool answered;
    };
    std::vector<QByteArray> byteByByte;
    for (const char byte : framed(query)) {
        byteByByte.emplace_back(1, byte);
    }
    QByteArray length11 = framed(query.first(11));
    const Case cases[] = {
        {"one segment", {framed(query)}, true},
        {"length apart from the query", {framed(query).first(2), query}, true},
        {"byte by byte", byteByByte, true},
        {"declared length 11", {length11}, false},
        {"declared length 4097", {QByteArray::fromHex("1001")}, false},
        {"two queries in one segment", {framed(query) + framed(query)}, false},
        {"a stray byte behind the query", {framed(query) + QByteArray(1, '\0')}, false},
        {"a query the server refuses", {framed(TestQuery{.flags = 0x81}.bytes())}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const TcpDNSClient client(port);
        ASSERT_TRUE(client.isConnected());
        for (const QByteArray &piece : c.pieces) {
            client.send(piece);
        }
        const TcpDNSClient::Outcome outcome = client.readUntilClosed();
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(outcome.received, c.answered ? expected : QByteArray());
    }
}

TEST(LocalDNSServer, ClosesAnUnfinishedTcpQueryAfterItsLifetime)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    const TcpDNSClient client(port);
    client.send(framed(TestQuery{}.bytes()).first(10));
    client.finishSending();
    const TcpDNSClient::Outcome outcome = client.readUntilClosed(LocalDNSServer::connectionLifetime * 3);
    EXPECT_TRUE(outcome.closed);
    EXPECT_TRUE(outcome.received.isEmpty());
}

TEST(LocalDNSServer, ClosesTheConnectionBeyondTheLimitAtOnce)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    std::vector<std::unique_ptr<TcpDNSClient>> open;
    for (int index = 0; index < LocalDNSServer::largestConnectionCount; ++index) {
        open.push_back(std::make_unique<TcpDNSClient>(port));
        ASSERT_TRUE(open.back()->isConnected());
    }
    const TcpDNSClient beyond(port);
    const TcpDNSClient::Outcome refused = beyond.readUntilClosed(std::chrono::seconds(2));
    EXPECT_TRUE(refused.closed);

    // The admitted ones are still served, and so is UDP meanwhile.
    open.back()->send(framed(TestQuery{}.bytes()));
    const TcpDNSClient::Outcome answered = open.back()->readUntilClosed();
    EXPECT_TRUE(answered.closed);
    EXPECT_FALSE(answered.received.isEmpty());
    EXPECT_TRUE(askOverUdp(port, TestQuery{}));
}

TEST(LocalDNSServer, StopClosesEverythingAndTheSamePortStartsAgain)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    // An answered TCP query leaves the server's side of it waiting in TIME_WAIT.
    const TcpDNSClient answered(port);
    answered.send(framed(TestQuery{}.bytes()));
    EXPECT_FALSE(answered.readUntilClosed().received.isEmpty());
    const TcpDNSClient waiting(port);
    ASSERT_TRUE(waiting.isConnected());

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), port);
    waiting.send(framed(TestQuery{}.bytes()));
    const TcpDNSClient::Outcome late = waiting.readUntilClosed();
    EXPECT_TRUE(late.closed);
    EXPECT_TRUE(late.received.isEmpty());
    EXPECT_FALSE(askOverUdp(port, TestQuery{}));
    server.stop(); // a second stop changes nothing

    EXPECT_EQ(startError(server, port), QString());
    EXPECT_TRUE(askOverUdp(port, TestQuery{}));
}

TEST(LocalDNSMessage, ProbeTellsWhetherTheServerAnswersWithLoopback)
{
    LocalDNSServer server;
    const quint16 port = startOnFreePort(server);
    EXPECT_TRUE(syncWait(LocalDNSMessage::probe(QStringLiteral("blog.test"), port)));
    EXPECT_TRUE(syncWait(LocalDNSMessage::probe(QStringLiteral("Shop.Test."), port)));
    EXPECT_FALSE(syncWait(LocalDNSMessage::probe(QStringLiteral("nope.test"), port)));
    EXPECT_FALSE(syncWait(LocalDNSMessage::probe(QString(64, u'a') + QStringLiteral(".test"), port)));
    server.stop();
    EXPECT_FALSE(syncWait(LocalDNSMessage::probe(QStringLiteral("blog.test"), port)));
}

} // namespace
} // namespace kiv
