#include "routing-helper/LoopbackRelay.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "routing-helper/HelperError.h"
#include "support/Isolation.h"
#include "support/LoopbackServers.h"
#include "support/LoopbackSockets.h"

namespace kiv::routing::test {
namespace {

using Transport = LoopbackRelay::Transport;
using Clock = std::chrono::steady_clock;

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

/// Whether `condition` held before `timeout` passed, checked every few milliseconds.
bool becomesTrue(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/// CPU time this process has used so far.
std::chrono::nanoseconds processCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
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

/// A setting of this test process's own network namespace, put back when the object goes.
class NetworkSetting
{
public:
    NetworkSetting(std::string path, const std::string &value)
        : m_path(std::move(path))
        , m_before(read())
    {
        m_changed = !m_before.empty() && write(value);
    }
    NetworkSetting(const NetworkSetting &) = delete;
    NetworkSetting &operator=(const NetworkSetting &) = delete;
    ~NetworkSetting()
    {
        if (m_changed) {
            write(m_before);
        }
    }
    bool changed() const { return m_changed; }

private:
    std::string read() const
    {
        std::ifstream file(m_path);
        std::string value;
        std::getline(file, value);
        return value;
    }
    bool write(const std::string &value) const
    {
        std::ofstream file(m_path);
        file << value << '\n';
        file.close();
        return !file.fail();
    }

    std::string m_path;
    std::string m_before;
    bool m_changed = false;
};

TEST(LoopbackRelay, WaitsWithoutSpinningForAClientThatHalfClosedAndStoppedReading)
{
    // Small socket buffers, as some machines have: the relay then holds most of the answer
    // itself, has read the target's end, and can only wait for the client to read.
    const NetworkSetting sendBuffers("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
    const NetworkSetting receiveBuffers("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096");
    if (!sendBuffers.changed() || !receiveBuffers.changed()) {
        GTEST_SKIP() << "needs the private network namespace that root gets";
    }
    const std::string answer(48'000, 'a');
    std::atomic<bool> answered = false;
    TcpServer upstream([&](int connection) {
        readUntilClosed(connection);
        sendAll(connection, answer);
        answered = true;
    });
    LoopbackRelay relay({.targetOwner = ::geteuid()});
    const std::uint16_t port = relayTo(relay, upstream.port());

    const Descriptor client = connectTo(port);
    sendAll(client.get(), "GET /large");
    ::shutdown(client.get(), SHUT_WR);
    ASSERT_TRUE(becomesTrue([&] { return answered.load(); }, 10s));
    std::this_thread::sleep_for(300ms); // time for the target's end to reach the relay

    // A busy loop would use this whole second of one core; waiting uses next to nothing.
    const std::chrono::nanoseconds before = processCpuTime();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processCpuTime() - before, 250ms);
    EXPECT_EQ(readUntilClosed(client.get()), answer) << "the whole answer still arrives";
}

TEST(LoopbackRelay, AFloodOfQueriesLeavesOtherListenersTheirReservedPlaces)
{
    UdpServer silent([](const std::string &) { return std::nullopt; });
    TcpServer upstream(TcpServer::echo);
    LoopbackRelay relay({.targetOwner = ::geteuid(), .maxWorkers = 8});
    const std::uint16_t tcpPort = relayTo(relay, upstream.port());
    const std::uint16_t udpPort = relayTo(relay, silent.port(), Transport::udp);

    // Unanswered one-byte queries, far more than the whole budget, as any local user can send.
    const Descriptor flood = bindListener(SOCK_DGRAM);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(udpPort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int index = 0; index < 64; ++index) {
        ::sendto(flood.get(), "x", 1, 0, reinterpret_cast<sockaddr *>(&target), sizeof target);
    }
    ASSERT_TRUE(becomesTrue([&] { return silent.received() >= 2; }, 5s));

    // Of the 8 places, the TCP listener's reserve of 2 stays free for connections.
    std::vector<Descriptor> open;
    for (int index = 0; index < 2; ++index) {
        open.push_back(connectTo(tcpPort));
        sendAll(open.back().get(), "x");
        EXPECT_EQ(readSome(open.back().get(), 1), "x") << "connection " << index;
    }
}

// One local user floods the DNS port from one socket with queries the target never answers;
// look-ups from other sockets still get their places and their answers.
TEST(LoopbackRelay, AFloodFromOneSenderLeavesOtherSendersTheirQueries)
{
    UdpServer upstream([](const std::string &query) -> std::optional<std::string> {
        if (query == "x") {
            return std::nullopt;
        }
        return query;
    });
    // Unanswered queries are never reclaimed while the test runs: only the share bounds them.
    LoopbackRelay relay({.targetOwner = ::geteuid(), .maxWorkers = 8, .reclaimQueryAfter = 60s});
    const std::uint16_t port = relayTo(relay, upstream.port(), Transport::udp);

    std::atomic<bool> flooding = true;
    std::thread flood([&flooding, port] {
        const Descriptor socket = bindListener(SOCK_DGRAM);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (flooding.load()) {
            ::sendto(socket.get(), "x", 1, 0, reinterpret_cast<sockaddr *>(&target), sizeof target);
            std::this_thread::sleep_for(500us); // 2,000 datagrams a second
        }
    });
    ASSERT_TRUE(becomesTrue([&] { return upstream.received() >= 4; }, 5s));
    int answered = 0;
    for (int index = 0; index < 20; ++index) {
        const std::string query = "q" + std::to_string(index);
        answered += udpExchange(port, query, 3s) == query ? 1 : 0;
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, 20);
}

/// Another local user flooding a UDP port from many sockets of its own, in a child process,
/// with queries that go unanswered, until destroyed.
class ForeignFlood
{
public:
    ForeignFlood(std::uint16_t port, uid_t user, int sockets)
    {
        m_child = ::fork();
        if (m_child != 0) {
            return;
        }
        if (::setgid(user) != 0 || ::setuid(user) != 0) {
            ::_exit(1);
        }
        std::vector<int> senders;
        for (int index = 0; index < sockets; ++index) {
            senders.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t next = 0;; next = (next + 1) % senders.size()) {
            ::sendto(senders[next], "x", 1, 0, reinterpret_cast<sockaddr *>(&target), sizeof target);
            const timespec pause{0, 125'000}; // 8,000 datagrams a second
            ::nanosleep(&pause, nullptr);
        }
    }
    ForeignFlood(const ForeignFlood &) = delete;
    ForeignFlood &operator=(const ForeignFlood &) = delete;
    ~ForeignFlood()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }

private:
    pid_t m_child = -1;
};

// Each of the user's sockets stays within its own share; together they stay within the user's.
TEST(LoopbackRelay, AFloodFromManySocketsOfOneUserLeavesOtherUsersTheirQueries)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    UdpServer upstream([](const std::string &query) -> std::optional<std::string> {
        if (query == "x") {
            return std::nullopt;
        }
        return query;
    });
    LoopbackRelay relay(
        {.targetOwner = ::geteuid(), .maxWorkers = 8, .reclaimQueryAfter = 60s, .queriesPerOwner = 4});
    const std::uint16_t port = relayTo(relay, upstream.port(), Transport::udp);
    const ForeignFlood flood(port, nobody, 64);
    ASSERT_TRUE(becomesTrue([&] { return upstream.received() >= 4; }, 5s));
    int answered = 0;
    for (int index = 0; index < 20; ++index) {
        const std::string query = "q" + std::to_string(index);
        answered += udpExchange(port, query, 3s) == query ? 1 : 0;
    }
    EXPECT_EQ(answered, 20);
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
