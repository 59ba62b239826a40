// kiv-routing-helper: the privileged daemon that relays ports 80, 443 and 53 on 127.0.0.1 to the
// loopback ports of KIV's gateway and DNS server, and routes `.test` look-ups to it through
// systemd-resolved. systemd starts it as root with four named listening sockets.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/signalfd.h>
#include <unistd.h>

#include "routing-helper/ActivatedSockets.h"
#include "routing-helper/HelperError.h"
#include "routing-helper/HelperLog.h"
#include "routing-helper/LoopbackRelay.h"
#include "routing-helper/ResolvedBus.h"
#include "routing-helper/ResolverFile.h"
#include "routing-helper/TestDomainRoute.h"

namespace {

using kiv::routing::HelperError;
using kiv::routing::LoopbackRelay;
using kiv::routing::ResolverFile;
using kiv::routing::ResolverPlace;
using kiv::routing::TestDomainRoute;

constexpr int refusedStatus = 64;
constexpr int setupFailedStatus = 78;
constexpr std::string_view launchMessage =
    "KIV’s routing helper must be launched by its approved system service.";
constexpr const char *targetUserVariable = "KIV_ROUTING_UID";
constexpr auto shutdownWait = std::chrono::seconds(3);

struct SocketMapping
{
    const char *name;
    std::uint16_t targetPort;
    LoopbackRelay::Transport transport;
};

// The loopback ports of the app's gateway and DNS server; the helper reads them from nowhere else.
constexpr SocketMapping mappings[] = {
    {"HTTP", 15800, LoopbackRelay::Transport::tcp},
    {"HTTPS", 15443, LoopbackRelay::Transport::tcp},
    {"DNSTCP", 15353, LoopbackRelay::Transport::tcp},
    {"DNSUDP", 15353, LoopbackRelay::Transport::udp},
};

// The record of the route, which the app reads, and the protected folder for a record taken over.
const ResolverPlace resolverPlace{
    .directory = "/var/lib/kiv-routing",
    .owner = 0,
    .backupDirectory = "/var/lib/kiv-routing/backup",
};

/// Routes `.test` names to the relay through systemd-resolved, then writes the record of it, so
/// that the record never claims a route that is not there; where resolved does not run, says so
/// and changes nothing. Throws HelperError, having taken the route away again.
void routeTestDomain(bool replacingResolver, std::optional<TestDomainRoute> &route)
{
    std::optional<kiv::routing::ResolvedBus> bus = kiv::routing::ResolvedBus::open();
    if (!bus || !bus->resolvedRuns()) {
        kiv::routing::logLine(
            "systemd-resolved is not running, so .test names are not routed to KIV; no resolver setting "
            "was changed.");
        return;
    }
    TestDomainRoute established = TestDomainRoute::establish(std::move(*bus));
    ResolverFile::install(resolverPlace, replacingResolver);
    route.emplace(std::move(established));
}

[[noreturn]] void exitWith(int status, std::string_view message = {})
{
    if (!message.empty()) {
        kiv::routing::logLine(message);
    }
    // Relay threads may still be ending; nothing of the process needs tearing down.
    ::_exit(status);
}

/// The user whose gateway and DNS server may receive relayed traffic, as the service unit sets it.
uid_t targetOwner()
{
    const char *value = std::getenv(targetUserVariable);
    const std::string_view text = value ? value : "";
    uid_t owner = 0;
    bool valid =
        !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (valid) {
        const unsigned long long number = std::stoull(std::string(text));
        valid = number < static_cast<uid_t>(-1);
        owner = static_cast<uid_t>(number);
    }
    if (!valid) {
        throw HelperError("The routing helper was started without the user whose gateway it serves.", EINVAL);
    }
    return owner;
}

/// Blocks the termination signals in every thread (the relay's threads inherit the mask) and
/// gives a descriptor that reads them; an ignored signal would never be delivered at all.
int terminationSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        exitWith(setupFailedStatus, "The routing helper could not take over its termination signals.");
    }
    const int descriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (descriptor < 0) {
        exitWith(setupFailedStatus, "The routing helper could not take over its termination signals.");
    }
    return descriptor;
}

void waitForTermination(int signals)
{
    signalfd_siginfo received{};
    while (::read(signals, &received, sizeof received) != static_cast<ssize_t>(sizeof received)) {
        if (errno != EINTR) {
            return; // the descriptor broke: shutting down is the only safe way on
        }
    }
}

bool isAccepted(const std::vector<std::string_view> &arguments, bool &replacingResolver)
{
    const std::vector<std::string_view> standard{"--systemd"};
    const std::vector<std::string_view> handOver{"--systemd", "--take-over-local-domains"};
    replacingResolver = arguments == handOver;
    return replacingResolver || arguments == standard;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
    bool replacingResolver = false;
    if (argc < 1 || !isAccepted(arguments, replacingResolver) || ::geteuid() != 0) {
        exitWith(refusedStatus, launchMessage);
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = terminationSignals();

    std::optional<LoopbackRelay> relay;
    std::optional<TestDomainRoute> route;
    try {
        relay.emplace(kiv::routing::RelaySettings{.targetOwner = targetOwner()});
        const auto sockets = kiv::routing::ActivatedSockets::take();
        for (const SocketMapping &mapping : mappings) {
            relay->start(sockets.only(mapping.name), mapping.targetPort, mapping.transport);
        }
        routeTestDomain(replacingResolver, route);
    } catch (const std::exception &failure) {
        if (relay) {
            relay->stop();
            relay->waitForShutdown(shutdownWait);
        }
        exitWith(setupFailedStatus, failure.what());
    }

    waitForTermination(signals);
    relay->stop();
    relay->waitForShutdown(shutdownWait);
    if (route) {
        route.reset();
        try {
            ResolverFile::remove(resolverPlace);
        } catch (const HelperError &) {
            // Another program's record or a kept backup: left as it is, and the helper still ends well.
        }
    }
    exitWith(0);
}
