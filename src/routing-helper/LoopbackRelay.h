#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

namespace kiv::routing {

struct RelayState;

/// Limits of a relay. The defaults are the production values; tests shorten the times.
struct RelaySettings
{
    /// The user whose sockets on the target ports may receive relayed traffic.
    uid_t targetOwner = 0;
    /// TCP connections and UDP queries relayed at one time, over all listeners; half of them are
    /// reserved in equal parts for the listeners (see RelaySlots).
    std::size_t maxWorkers = 128;
    /// A TCP connection that moves no byte for this long is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
    /// With no place free for its listener, a connection idle for this long gives its place to a
    /// new one.
    std::chrono::milliseconds reclaimIdleAfter{std::chrono::seconds(10)};
    /// With no place free for its listener, a query unanswered for this long gives its place to a
    /// new one (an answer on loopback takes milliseconds).
    std::chrono::milliseconds reclaimQueryAfter{std::chrono::milliseconds(250)};
    /// UDP queries of one sender (address and port) relayed at one time; further ones are
    /// dropped until one ends, so one socket's flood leaves the other places to other senders
    /// (a resolver sends each query from a port of its own).
    std::size_t queriesPerSource = 4;
    /// UDP queries of one local user relayed at one time, over all its sockets: a user flooding
    /// from many sockets leaves the other places to the other users (the resolver among them).
    std::size_t queriesPerOwner = 16;
    /// Longest wait for the target to accept a TCP connection (a full backlog never answers).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(3)};
};

/// Moves traffic from listening sockets on 127.0.0.1 to fixed unprivileged ports on 127.0.0.1:
/// TCP connections are copied both ways, UDP queries forwarded with their first answer sent back.
/// One relay serves several listeners, which share its stop flag and divide its worker budget. Listener
/// loops and workers run on their own threads; every wait is a poll of at most 200 ms, so a stop
/// is noticed quickly. Every operation is safe to call from any thread.
class LoopbackRelay
{
public:
    enum class Transport
    {
        tcp,
        udp
    };

    explicit LoopbackRelay(RelaySettings settings);
    LoopbackRelay(const LoopbackRelay &) = delete;
    LoopbackRelay &operator=(const LoopbackRelay &) = delete;
    /// Stops the relay and waits a few seconds for its threads.
    ~LoopbackRelay();

    /// Starts relaying `listener`, an IPv4 socket bound to 127.0.0.1, to `targetPort`, which must
    /// be above 1023. Throws HelperError (code 1) otherwise, and then leaves the descriptor to the
    /// caller; once started, the relay owns it and closes it when its loop ends.
    void start(int listener, std::uint16_t targetPort, Transport transport);
    /// Asks every loop and worker to end; closes nothing itself. Calling it again changes nothing.
    void stop();
    /// Whether every loop and worker had ended before `timeout` passed.
    bool waitForShutdown(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<RelayState> m_state; // outlives the relay while its threads still run
};

} // namespace kiv::routing
