#include "routing-helper/LoopbackRelay.h"

#include <functional>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "routing-helper/HelperError.h"
#include "support/LoopbackServers.h"
#include "support/LoopbackSockets.h"

namespace kiv::routing::test {
namespace {

using Transport = LoopbackRelay::Transport;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

/// Starts `relay` on a fresh loopback listener relaying to `targetPort`; gives the listener's port.
std::uint16_t relayTo(LoopbackRelay &relay, std::uint16_t targetPort, Transport transport = Transport::tcp)
{
    Descriptor listener = bindListener(transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM);
    const std::uint16_t port = localPort(listener.get());
    relay.start(listener.get(), targetPort, transport);
    listener.release(); // the relay's loop closes it
    return port;
}

/// Whether a fresh connection through `port` echoes, retried until `timeout`: a place freed by
/// an ending connection only becomes free once its worker noticed the end.
bool echoesWithin(std::uint16_t port, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const Descriptor connection = connectTo(port);
        sendAll(connection.get(), "ping");
        if (readSome(connection.get(), 4, 1s) == "ping") {
            return true;
        }
    }
    return false;
}

TEST(LoopbackRelay, StartsOnlyOnLoopbackListenersWithUnprivilegedTargets)
{
    struct Case
    {
        const char *label;
        std::function<Descriptor()> listener;
        std::uint16_t targetPort;
        bool accepted;
    };
    const auto tcpOn = [](const char *address) {
        return [address] { return bindListener(SOCK_STREAM, 0, address); };
    };
    const Case cases[] = {
        {"loopback TCP, port 1024", tcpOn("127.0.0.1"), 1024, true},
        {"loopback UDP, port 15353", [] { return bindListener(SOCK_DGRAM); }, 15353, true},
        {"privileged target 1023", tcpOn("127.0.0.1"), 1023, false},
        {"all addresses", tcpOn("0.0.0.0"), 15800, false},
        {"another loopback address", tcpOn("127.0.0.2"), 15800, false},
        {"IPv6 loopback",
         [] {
             Descriptor socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in6 address{};
             address.sin6_family = AF_INET6;
             address.sin6_addr = in6addr_loopback;
             ::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
             return socket;
         },
         15800, false},
        {"not a socket", [] { return Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, 15800, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackRelay relay({.targetOwner = ::geteuid()});
        Descriptor listener = c.listener();
        if (c.accepted) {
            EXPECT_NO_THROW(relay.start(listener.get(), c.targetPort, Transport::tcp));
            listener.release();
            continue;
        }
        try {
            relay.start(listener.get(), c.targetPort, Transport::tcp);
            ADD_FAILURE() << "started";
        } catch (const HelperError &error) {
            EXPECT_STREQ(error.what(),
                         "The helper only accepts loopback sockets and unprivileged fixed destinations.");
            EXPECT_EQ(error.code(), 1);
        }
    }
}

TEST(LoopbackRelay, PassesAHalfCloseOnAndReturnsTheWholeAnswer)
{
    // Both directions carry far more than one buffer, so back-pressure is exercised both ways.
    const std::string request(300'000, 'q');
    std::string answer;
    for (int index = 0; answer.size() < 1'000'000; ++index) {
        answer += std::to_string(index) + ',';
    }
    std::string requestSeen;
    TcpServer upstream([&](int connection) {
        requestSeen = readUntilClosed(connection); // ends at the relayed half-close
        sendAll(connection, answer);
    });
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, upstream.port());

    const Descriptor client = connectTo(port);
    sendAll(client.get(), request);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readUntilClosed(client.get()), answer);
    EXPECT_EQ(requestSeen, request);
}

TEST(LoopbackRelay, ClosesAConnectionAtOnceWhenNothingListensOnTheTarget)
{
    const Descriptor reserved = bindListener(SOCK_DGRAM); // holds a port number nobody listens on over TCP
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, localPort(reserved.get()));

    const Descriptor client = connectTo(port);
    EXPECT_EQ(readUntilClosed(client.get(), 2s), "");
}

TEST(LoopbackRelay, RefusesThe129thConnectionUntilAPlaceIsFree)
{
    TcpServer upstream(TcpServer::echo);
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, upstream.port());

    std::vector<Descriptor> open;
    for (int index = 0; index < 128; ++index) {
        open.push_back(connectTo(port));
        sendAll(open.back().get(), "x");
        ASSERT_EQ(readSome(open.back().get(), 1), "x") << "connection " << index;
    }
    const Descriptor refused = connectTo(port);
    ::send(refused.get(), "y", 1, MSG_NOSIGNAL);
    EXPECT_EQ(readUntilClosed(refused.get(), 2s), "");

    open.front().reset();
    EXPECT_TRUE(echoesWithin(port, 3s));
}

TEST(LoopbackRelay, GivesThePlaceOfTheLongestIdleConnectionToANewOneWhenFull)
{
    TcpServer upstream(TcpServer::echo);
    LoopbackRelay relay(
        {.targetOwner = ::geteuid(), .maxWorkers = 2, .reclaimIdleAfter = std::chrono::milliseconds(200)});
    const std::uint16_t port = relayTo(relay, upstream.port());

    const Descriptor idle = connectTo(port);
    sendAll(idle.get(), "i");
    ASSERT_EQ(readSome(idle.get(), 1), "i");
    const Descriptor busy = connectTo(port);
    std::atomic<bool> keepBusy = true;
    std::thread busyTraffic([&] {
        while (keepBusy) {
            sendAll(busy.get(), "b");
            readSome(busy.get(), 1);
            std::this_thread::sleep_for(20ms); // pacing of the traffic, not a synchronisation
        }
    });

    EXPECT_TRUE(echoesWithin(port, 5s));
    EXPECT_TRUE(closesWithin(idle.get(), 2s));
    keepBusy = false;
    busyTraffic.join();
    sendAll(busy.get(), "!");
    EXPECT_EQ(readSome(busy.get(), 1), "!");
}

TEST(LoopbackRelay, ClosesIdleConnectionsButKeepsSlowOnes)
{
    TcpServer upstream(TcpServer::echo);
    LoopbackRelay relay({.targetOwner = ::geteuid(), .idleTimeout = std::chrono::milliseconds(300)});
    const std::uint16_t port = relayTo(relay, upstream.port());

    const Descriptor idle = connectTo(port);
    const Descriptor slow = connectTo(port);
    for (int beat = 0; beat < 8; ++beat) {
        sendAll(slow.get(), "s");
        ASSERT_EQ(readSome(slow.get(), 1), "s") << "beat " << beat;
        std::this_thread::sleep_for(100ms); // a byte every 100 ms, well inside the idle time-out
    }
    EXPECT_TRUE(closesWithin(idle.get(), 0ms));
}

TEST(LoopbackRelay, RelaysQueriesOfOneTo4096BytesFromThisMachineOnly)
{
    UdpServer upstream([](const std::string &query) { return query; });
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, upstream.port(), Transport::udp);

    struct Case
    {
        const char *label;
        std::size_t size;
        const char *from;
        bool answered;
    };
    const Case cases[] = {
        {"one byte", 1, "127.0.0.1", true},         {"4096 bytes", 4096, "127.0.0.1", true},
        {"4097 bytes", 4097, "127.0.0.1", false},   {"empty", 0, "127.0.0.1", false},
        {"from 127.0.0.2", 10, "127.0.0.2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const int receivedBefore = upstream.received();
        const std::string query(c.size, 'd');
        const std::optional<std::string> answer = udpExchange(port, query, c.answered ? 3s : 500ms, c.from);
        EXPECT_EQ(answer.has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ(answer, query);
        } else {
            EXPECT_EQ(upstream.received(), receivedBefore) << "a dropped query must not reach the target";
        }
    }
}

TEST(LoopbackRelay, DropsAnswersThatAreTooLargeOrLate)
{
    UdpServer large([](const std::string &) { return std::string(4097, 'a'); });
    UdpServer late([](const std::string &query) {
        std::this_thread::sleep_for(2500ms); // the target's own slowness, beyond the 2 s wait
        return query;
    });
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t largePort = relayTo(relay, large.port(), Transport::udp);
    const std::uint16_t latePort = relayTo(relay, late.port(), Transport::udp);

    EXPECT_EQ(udpExchange(largePort, "q", 1s), std::nullopt);
    EXPECT_EQ(udpExchange(latePort, "q", 3500ms), std::nullopt);
}

TEST(LoopbackRelay, ForwardsOnlyToSocketsOfTheExpectedUser)
{
    const ForeignEchoServer foreignTcp(SOCK_STREAM, nobody);
    const ForeignEchoServer foreignUdp(SOCK_DGRAM, nobody);
    for (const uid_t expected : {::geteuid(), nobody}) {
        SCOPED_TRACE("expected owner " + std::to_string(expected));
        const bool admitted = expected == nobody;
        LoopbackRelay relay({.targetOwner = expected});
        const std::uint16_t tcpPort = relayTo(relay, foreignTcp.port());
        const std::uint16_t udpPort = relayTo(relay, foreignUdp.port(), Transport::udp);

        const Descriptor client = connectTo(tcpPort);
        sendAll(client.get(), "secret");
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(readUntilClosed(client.get()), admitted ? "secret" : "");
        EXPECT_EQ(udpExchange(udpPort, "query", admitted ? 3s : 1s),
                  admitted ? std::optional<std::string>("query") : std::nullopt);
    }
}

TEST(LoopbackRelay, StopEndsListenersAndConnectionsWithinAPollInterval)
{
    TcpServer upstream(TcpServer::echo);
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, upstream.port());
    const Descriptor client = connectTo(port);
    sendAll(client.get(), "x");
    ASSERT_EQ(readSome(client.get(), 1), "x");

    relay.stop();
    EXPECT_TRUE(relay.waitForShutdown(3s));
    EXPECT_TRUE(closesWithin(client.get(), 0ms));
    EXPECT_THROW(connectTo(port), std::runtime_error) << "the listener is closed";
}

} // namespace
} // namespace kiv::routing::test
