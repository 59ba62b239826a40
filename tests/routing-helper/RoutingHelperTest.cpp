// The helper program itself, started the way systemd starts it: as root with four named sockets.
// Each test runs in the test process's private network and mount namespaces, so the helper binds
// the real ports and writes the real system paths, which are temporary folders mounted there.

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "routing-helper/ResolverFile.h"
#include "support/Isolation.h"
#include "support/LoopbackServers.h"
#include "support/LoopbackSockets.h"
#include "support/SocketHandOver.h"
#include "support/TemporaryFolder.h"

namespace kiv::routing::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;
constexpr const char *launchMessage =
    "KIV’s routing helper must be launched by its approved system service.\n";
const std::string dropIn = "/etc/systemd/resolved.conf.d/kiv-test.conf";
const std::string backup = "/var/lib/kiv-routing/resolver-test.original";
const std::string plainLocalhost = "[Resolve]\nDNS=127.0.0.1\nDomains=~test\n";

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
        {"words in the other order", KIV_ROUTING_HELPER_PATH, {"--take-over-local-domains", "--launchd"}},
        {"an extra word", KIV_ROUTING_HELPER_PATH, {"--launchd", "--verbose"}},
        {"started by another user",
         "/usr/bin/setpriv",
         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KIV_ROUTING_HELPER_PATH, "--launchd"}},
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
        writeFile(m_etcSystemd / "resolved.conf", "[Resolve]\n#DNS=\n");
        m_mounts.push_back(std::make_unique<BindMount>(m_etcSystemd.path(), "/etc/systemd"));
        m_mounts.push_back(std::make_unique<BindMount>(m_varLib.path(), "/var/lib"));
    }

    /// Waits until a started helper has installed its drop-in: its last start-up step.
    static bool isServing()
    {
        return waitUntil([] { return exists(dropIn); });
    }

    TemporaryFolder m_etcSystemd;
    TemporaryFolder m_varLib;
    std::vector<std::unique_ptr<BindMount>> m_mounts;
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

TEST_F(RoutingHelperSystem, RelaysAllFourSocketsAndCleansUpOnATerminationSignal)
{
    const AppListeners app;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        HelperProcess helper({"--launchd"}, standardSockets);
        ASSERT_TRUE(isServing()) << helper.errors();
        EXPECT_EQ(readFile(dropIn), ResolverFile::contents);
        EXPECT_EQ(modeOf(dropIn), 0644U);
        EXPECT_EQ(ownerOf(dropIn), 0U);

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
        EXPECT_FALSE(exists(dropIn));
        EXPECT_EQ(helper.errors(), "");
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
        HelperProcess helper({"--launchd"}, c.sockets, c.environment);
        EXPECT_EQ(helper.exitStatus(), 78);
        EXPECT_EQ(helper.errors(), c.message);
        EXPECT_FALSE(exists("/etc/systemd/resolved.conf.d"));
    }
}

TEST_F(RoutingHelperSystem, TakesOverAPlainLocalhostResolverOnlyWhenAskedAndPutsItBack)
{
    ASSERT_EQ(::mkdir("/etc/systemd/resolved.conf.d", 0755), 0);
    writeFile(dropIn, plainLocalhost);
    {
        HelperProcess helper({"--launchd"}, standardSockets);
        EXPECT_EQ(helper.exitStatus(), 78);
        EXPECT_EQ(helper.errors(), "A foreign .test resolver already exists; it was left untouched.\n");
        EXPECT_EQ(readFile(dropIn), plainLocalhost);
    }
    HelperProcess helper({"--launchd", "--take-over-local-domains"}, standardSockets);
    ASSERT_TRUE(waitUntil([] { return exists(backup); })) << helper.errors();
    EXPECT_TRUE(waitUntil([] { return readFile(dropIn) == ResolverFile::contents; }));
    EXPECT_EQ(readFile(backup), plainLocalhost);

    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    EXPECT_EQ(readFile(dropIn), plainLocalhost);
    EXPECT_FALSE(exists(backup));
}

TEST_F(RoutingHelperSystem, LeavesTheResolutionOfOtherNamesAsItWas)
{
    // The machine's own resolver configuration: a name server on 127.0.0.2 for every name.
    const TemporaryFolder etc;
    const std::string resolvConf = "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n";
    writeFile(etc / "resolv.conf", resolvConf);
    const BindMount stubResolver(etc / "resolv.conf", "/etc/resolv.conf");
    const StubDnsServer upstream("192.0.2.7", 53, "127.0.0.2");
    const AppListeners app;
    const std::string before = dig("example.org A");
    ASSERT_EQ(before, "192.0.2.7\n");

    HelperProcess helper({"--launchd"}, standardSockets);
    ASSERT_TRUE(isServing()) << helper.errors();
    EXPECT_EQ(dig("example.org A"), before);
    EXPECT_EQ(readFile("/etc/resolv.conf"), resolvConf);
    EXPECT_EQ(readFile("/etc/systemd/resolved.conf"), "[Resolve]\n#DNS=\n");
    // The drop-in adds one server, reached only for names under .test.
    EXPECT_TRUE(ResolverFile::recognizesLocalhostResolver(readFile(dropIn)));
    EXPECT_EQ(helper.stopWith(SIGTERM), 0);
    EXPECT_EQ(dig("example.org A"), before);
}

TEST_F(RoutingHelperSystem, RefusesToForwardToAListenerOfAnotherUser)
{
    const ForeignEchoServer gateway(SOCK_STREAM, nobody, 15800);
    const ForeignEchoServer dns(SOCK_DGRAM, nobody, 15353);
    HelperProcess helper({"--launchd"}, standardSockets);
    ASSERT_TRUE(isServing()) << helper.errors();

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
