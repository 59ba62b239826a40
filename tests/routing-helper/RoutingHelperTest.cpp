// The helper program itself, started the way systemd starts it: as root with four named sockets.
// Each test runs in the test process's private network and mount namespaces, so the helper binds
// the real ports, writes the real system paths (temporary folders mounted there) and makes its
// link where only the test sees it. /run is a private tmpfs too: the helper reaches no system
// bus but the one a test starts there with the real systemd-resolved.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "routing-helper/ResolverFile.h"
#include "support/Isolation.h"
#include "support/LoopbackServers.h"
#include "support/LoopbackSockets.h"
#include "support/RealResolved.h"
#include "support/SocketHandOver.h"
#include "support/TemporaryFolder.h"

namespace kiv::routing::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *launchMessage =
    "KIV’s routing helper must be launched by its approved system service.\n";
const std::string record = "/var/lib/kiv-routing/test";
const std::string backup = "/var/lib/kiv-routing/backup/resolver-test.original";
const std::string anotherToolsResolver = "# written by another tool\nnameserver 127.0.0.1\n";
const std::string withoutResolved = "systemd-resolved is not running, so .test names are not routed to KIV; "
                                    "no resolver setting was changed.\n";

struct SocketSpecification
{
    const char *name;
    int type;
    std::uint16_t port;
    const char *address = "127.0.0.1";
};

const std::vector<SocketSpecification> standardSockets = {
    {"HTTP", SOCK_STREAM, 80},
    {"HTTPS", SOCK_STREAM, 443},
    {"DNSTCP", SOCK_STREAM, 53},
    {"DNSUDP", SOCK_DGRAM, 53},
};

/// What a command prints on standard output (run through the shell with fixed words).
std::string outputOf(const std::string &command)
{
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    ::pclose(pipe);
    return output;
}

std::string dig(const std::string &arguments)
{
    return outputOf("dig +short +time=1 +tries=1 " + arguments + " 2>&1");
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 5s)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms); // polling interval of a condition with a deadline
    }
    return true;
}

/// The helper started with named sockets; killed if a test leaves it running.
class HelperProcess
{
public:
    HelperProcess(std::vector<std::string> arguments, const std::vector<SocketSpecification> &sockets,
                  std::vector<std::string> environment = {"KIV_ROUTING_UID=0"})
    {
        std::vector<NamedSocket> named;
        for (const SocketSpecification &socket : sockets) {
            m_sockets.push_back(bindListener(socket.type, socket.port, socket.address));
            named.push_back({socket.name, m_sockets.back().get()});
        }
        const Descriptor errors(::open(m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        SocketHandOver handOver(KIV_ROUTING_HELPER_PATH, std::move(arguments), named, std::move(environment));
        m_process = handOver.spawn(std::nullopt, errors.get());
        // The helper owns the sockets now; keeping them open here would hide its closing them.
        m_sockets.clear();
    }
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;
    ~HelperProcess()
    {
        if (!m_status) {
            ::kill(m_process, SIGKILL);
            waitForExit(m_process, 5s);
        }
    }

    std::optional<int> exitStatus(std::chrono::milliseconds timeout = 10s)
    {
        if (!m_status) {
            m_status = waitForExit(m_process, timeout);
        }
        return m_status;
    }
    std::optional<int> stopWith(int signal)
    {
        ::kill(m_process, signal);
        return exitStatus();
    }
    std::string errors() const { return readFile(m_errors); }

private:
    TemporaryFolder m_folder;
    std::string m_errors = m_folder / "stderr";
    std::vector<Descriptor> m_sockets;
    pid_t m_process = -1;
    std::optional<int> m_status;
};

TEST(RoutingHelper, RefusesOtherArgumentListsAndOtherUsers)
{
    struct Case
    {
        const char *label;
        std::string program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"no argument", KIV_ROUTING_HELPER_PATH, {}},
        {"hand-over word alone", KIV_ROUTING_HELPER_PATH, {"--take-over-local-domains"}},
        {"words in the other order", KIV_ROUTING_HELPER_PATH, {"--take-over-local-domains", "--systemd"}},
        {"an extra word", KIV_ROUTING_HELPER_PATH, {"--systemd", "--verbose"}},
        {"started by another user",
         "/usr/bin/setpriv",
         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KIV_ROUTING_HELPER_PATH, "--systemd"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TemporaryFolder folder;
        const Descriptor errors(::open((folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        SocketHandOver handOver(c.program, c.arguments, {}, {"KIV_ROUTING_UID=0"});
        EXPECT_EQ(waitForExit(handOver.spawn(std::nullopt, errors.get()), 10s), 64);
        EXPECT_EQ(readFile(folder / "stderr"), launchMessage);
    }
}

class RoutingHelperSystem : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!isIsolated()) {
            GTEST_SKIP() << "needs root for private network and mount namespaces";
        }
        std::string ignored;
        RealResolved::package(ignored); // while the package manager's state is still in /var/lib
        writeFile(m_etcSystemd / "resolved.conf", "[Resolve]\n#DNS=\n");
        m_mounts.push_back(std::make_unique<BindMount>(m_etcSystemd.path(), "/etc/systemd"));
        m_mounts.push_back(std::make_unique<BindMount>(m_varLib.path(), "/var/lib"));
        m_run.emplace("/run");
    }

    /// Waits until a started helper has routed `.test` names and written its record whole: its last
    /// start-up step where resolved runs.
    static bool isRouting()
    {
        return waitUntil([] { return exists(record) && readFile(record) == ResolverFile::contents; });
    }
    /// Waits until a started helper has found no resolved to tell: its last start-up step there.
    static bool isServingWithoutResolved(const HelperProcess &helper)
    {
        return waitUntil([&] { return helper.errors() == withoutResolved; });
    }
    static bool linkExists() { return ::if_nametoindex("kiv-test") != 0; }

    /// The real resolved, or nothing when it cannot run here (the test then skips).
    std::unique_ptr<RealResolved> startResolved()
    {
        std::string whyNot;
        std::unique_ptr<RealResolved> resolved = RealResolved::start(whyNot);
        if (!resolved) {
            m_skipReason = whyNot;
        }
        return resolved;
    }

    TemporaryFolder m_etcSystemd;
    TemporaryFolder m_varLib;
    std::vector<std::unique_ptr<BindMount>> m_mounts;
    std::optional<TmpfsMount> m_run;
    std::string m_skipReason;
};

/// The app's side of the ports: a gateway that names the port it serves, and the DNS server.
struct AppListeners
{
    static TcpServer::Handler tagged(std::string tag)
    {
        return [tag](int connection) {
            sendAll(connection, tag);
            TcpServer::echo(connection);
        };
    }
    TcpServer http{tagged("http:"), 15800};
    TcpServer https{tagged("https:"), 15443};
    StubDnsServer dns{"127.0.0.1", 15353};
};

TEST_F(RoutingHelperSystem, RelaysAllFourSocketsAndEndsOnATerminationSignal)
{
    // No resolved runs here: the helper relays, says so and changes no resolver setting, not even
    // another tool's record that a hand-over start could take over.
    ASSERT_EQ(::mkdir("/var/lib/kiv-routing", 0755), 0);
    writeFile(record, anotherToolsResolver);
    const AppListeners app;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        HelperProcess helper({"--systemd", "--take-over-local-domains"}, standardSockets);
        ASSERT_TRUE(isServingWithoutResolved(helper)) << helper.errors();
        EXPECT_EQ(readFile(record), anotherToolsResolver);
        EXPECT_FALSE(exists("/var/lib/kiv-routing/backup"));
        EXPECT_FALSE(linkExists());

        for (const auto &[port, tag] :
             {std::pair<std::uint16_t, std::string>{80, "http:"}, {443, "https:"}}) {
            const Descriptor client = connectTo(port);
            sendAll(client.get(), "hello");
            ::shutdown(client.get(), SHUT_WR);
            EXPECT_EQ(readUntilClosed(client.get()), tag + "hello");
        }
        EXPECT_EQ(dig("@127.0.0.1 -p 53 app.test A"), "127.0.0.1\n");
        EXPECT_EQ(dig("+tcp @127.0.0.1 -p 53 app.test A"), "127.0.0.1\n");

        EXPECT_EQ(helper.stopWith(signal), 0);
        EXPECT_EQ(readFile(record), anotherToolsResolver);
        EXPECT_EQ(helper.errors(), withoutResolved);
    }
}

TEST_F(RoutingHelperSystem, SetupFailuresExitWith78AndInstallNothing)
{
    struct Case
    {
        const char *label;
        std::vector<SocketSpecification> sockets;
        std::vector<std::string> environment;
        const char *message;
    };
    const std::vector<std::string> rootGateway = {"KIV_ROUTING_UID=0"};
    const Case cases[] = {
        {"no DNSUDP socket",
         {standardSockets.begin(), standardSockets.begin() + 3},
         rootGateway,
         "A required systemd loopback socket is unavailable.\n"},
        {"two sockets under one name",
         {{"HTTP", SOCK_STREAM, 80},
          {"HTTP", SOCK_STREAM, 8080},
          {"HTTPS", SOCK_STREAM, 443},
          {"DNSTCP", SOCK_STREAM, 53},
          {"DNSUDP", SOCK_DGRAM, 53}},
         rootGateway,
         "A required systemd loopback socket is unavailable.\n"},
        {"a socket on all addresses",
         {{"HTTP", SOCK_STREAM, 80, "0.0.0.0"},
          {"HTTPS", SOCK_STREAM, 443},
          {"DNSTCP", SOCK_STREAM, 53},
          {"DNSUDP", SOCK_DGRAM, 53}},
         rootGateway,
         "The helper only accepts loopback sockets and unprivileged fixed destinations.\n"},
        {"no user of the gateway",
         standardSockets,
         {},
         "The routing helper was started without the user whose gateway it serves.\n"},
        {"a user that is not a number",
         standardSockets,
         {"KIV_ROUTING_UID=www-data"},
         "The routing helper was started without the user whose gateway it serves.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        HelperProcess helper({"--systemd"}, c.sockets, c.environment);
        EXPECT_EQ(helper.exitStatus(), 78);
        EXPECT_EQ(helper.errors(), c.message);
        EXPECT_FALSE(exists("/var/lib/kiv-routing"));
        EXPECT_FALSE(linkExists());
    }
}

TEST_F(RoutingHelperSystem, RoutesOnlyTestNamesToKivThroughSystemdResolved)
{
    // The machine's own name server, on 127.0.0.2 for every name, as /etc/resolv.conf names it.
    const TemporaryFolder etc;
    writeFile(etc / "resolv.conf", "nameserver 127.0.0.2\n");
    const BindMount machineResolver(etc / "resolv.conf", "/etc/resolv.conf");
    const StubDnsServer upstream("192.0.2.7", 53, "127.0.0.2");
    const AppListeners app;
    const std::unique_ptr<RealResolved> resolved = startResolved();
    if (!resolved) {
        GTEST_SKIP() << m_skipReason;
    }

    HelperProcess helper({"--systemd"}, standardSockets);
    ASSERT_TRUE(isRouting()) << helper.errors();
    EXPECT_EQ(readFile(record), ResolverFile::contents);
    EXPECT_EQ(modeOf(record), 0644U);
    EXPECT_EQ(ownerOf(record), 0U);
    EXPECT_TRUE(linkExists());

    const std::string test = resolved->query("blog.test");
    EXPECT_NE(test.find("blog.test IN A 127.0.0.1"), std::string::npos) << test << resolved->log();
    const std::string other = resolved->query("example.org");
    EXPECT_NE(other.find("example.org IN A 192.0.2.7"), std::string::npos) << other;
    const std::vector<std::string> toKiv = app.dns.askedNames();
    EXPECT_NE(std::find(toKiv.begin(), toKiv.end(), "blog.test"), toKiv.end());
    EXPECT_EQ(std::find(toKiv.begin(), toKiv.end(), "example.org"), toKiv.end());
    const std::vector<std::string> toMachine = upstream.askedNames();
    EXPECT_EQ(std::find(toMachine.begin(), toMachine.end(), "blog.test"), toMachine.end());

    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    EXPECT_EQ(helper.errors(), "");
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(linkExists());
    const std::string afterwards = resolved->query("blog.test");
    EXPECT_EQ(afterwards.find("127.0.0.1"), std::string::npos) << afterwards;
}

TEST_F(RoutingHelperSystem, RoutesAgainAfterAHelperThatWasKilled)
{
    const AppListeners app;
    const std::unique_ptr<RealResolved> resolved = startResolved();
    if (!resolved) {
        GTEST_SKIP() << m_skipReason;
    }
    {
        HelperProcess killed({"--systemd"}, standardSockets);
        ASSERT_TRUE(isRouting()) << killed.errors();
        EXPECT_EQ(killed.stopWith(SIGKILL), 128 + SIGKILL);
    }
    // Its link and record are still there; systemd starts the helper again on the next connection,
    // and that one makes the link anew.
    const unsigned leftOver = ::if_nametoindex("kiv-test");
    ASSERT_NE(leftOver, 0U);
    HelperProcess helper({"--systemd"}, standardSockets);
    const auto remade = [&] {
        const unsigned index = ::if_nametoindex("kiv-test");
        return index != 0 && index != leftOver;
    };
    ASSERT_TRUE(waitUntil(remade)) << helper.errors();
    std::string test;
    EXPECT_TRUE(waitUntil([&] {
        test = resolved->query("blog.test");
        return test.find("blog.test IN A 127.0.0.1") != std::string::npos;
    })) << test
        << helper.errors();
    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    EXPECT_FALSE(exists(record));
    EXPECT_FALSE(linkExists());
}

TEST_F(RoutingHelperSystem, TakesOverAPlainLocalhostResolverOnlyWhenAskedAndPutsItBack)
{
    const std::unique_ptr<RealResolved> resolved = startResolved();
    if (!resolved) {
        GTEST_SKIP() << m_skipReason;
    }
    ASSERT_EQ(::mkdir("/var/lib/kiv-routing", 0755), 0);
    writeFile(record, anotherToolsResolver);
    {
        HelperProcess helper({"--systemd"}, standardSockets);
        EXPECT_EQ(helper.exitStatus(), 78);
        EXPECT_EQ(helper.errors(), "A foreign .test resolver already exists; it was left untouched.\n");
        EXPECT_EQ(readFile(record), anotherToolsResolver);
        EXPECT_FALSE(linkExists());
    }
    HelperProcess helper({"--systemd", "--take-over-local-domains"}, standardSockets);
    ASSERT_TRUE(waitUntil([] { return exists(backup); })) << helper.errors();
    EXPECT_TRUE(waitUntil([] { return readFile(record) == ResolverFile::contents && linkExists(); }));
    EXPECT_EQ(readFile(backup), anotherToolsResolver);

    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    EXPECT_EQ(readFile(record), anotherToolsResolver);
    EXPECT_FALSE(exists(backup));
    EXPECT_FALSE(linkExists());
}

TEST_F(RoutingHelperSystem, RefusesToForwardToAListenerOfAnotherUser)
{
    const ForeignEchoServer gateway(SOCK_STREAM, nobody, 15800);
    const ForeignEchoServer dns(SOCK_DGRAM, nobody, 15353);
    HelperProcess helper({"--systemd"}, standardSockets);
    ASSERT_TRUE(isServingWithoutResolved(helper)) << helper.errors();

    const Descriptor client = connectTo(80);
    sendAll(client.get(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(readUntilClosed(client.get()), "");
    EXPECT_EQ(udpExchange(53, "query", 2500ms), std::nullopt);

    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    const std::string log = helper.errors();
    EXPECT_NE(
        log.find(
            "Refusing to relay to 127.0.0.1:15800: the socket there belongs to user 65534, not to user 0."),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Refusing to relay to 127.0.0.1:15353"), std::string::npos) << log;
}

} // namespace
} // namespace kiv::routing::test
