#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <QObject>
#include <QString>

#include "core/foundation/FileDescriptor.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/serving/SiteStaticWaitingRoom.h"

class QThreadPool;

namespace kiv {

class FreshConnections;
class SiteAcceptedHosts;
class SiteStaticResponder;
struct SiteStaticArrivals;
struct SiteStaticConnections;
struct SiteStaticHandover;

/// The built-in HTTP server of a static site, on 127.0.0.1 at the site's port behind the shared
/// gateway: GET and HEAD of files below the document root, one request per connection, every
/// answer closing it, each within 10 seconds of its accept; files sent by the kernel straight from
/// the disk to the socket. One loop per processor the server may run on (at most 8) accepts
/// connections (another keeps the waiting room below) and answers at once every request that has arrived
/// whole and whose answer (up to 64 KB of file) the socket takes in one call that does not wait; the rest go
/// to at most 32 worker threads. A connection gets a worker only once its request has begun: until then it
/// waits, holding no worker, in a waiting room of 128 where the newest connection takes the place of the
/// longest silent one, so clients that connect and say nothing cannot keep working clients out. When every
/// worker is taken, a connection whose request has begun waits until a place is given back, or takes the
/// place of the oldest connection that has been sending its request for over a second. Nothing is logged.
///
/// Created, started, stopped and destroyed on the main thread; one server per running static
/// site, never started twice. Destroying it stops it and waits for its threads.
class SiteStaticServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteStaticServer)
public:
    static constexpr int largestConnectionCount = 32;

    /// Opens nothing yet. `directory` is resolved to the folder it names now. Only requests for
    /// one of `hosts` are answered; the set may change while the server runs.
    SiteStaticServer(const QString &directory, int port, bool spaFallback, ResponseHeaders responseHeaders,
                     bool directoryListing, std::shared_ptr<const SiteAcceptedHosts> hosts,
                     QObject *parent = nullptr);
    ~SiteStaticServer() override;

    /// Called on the main thread when the server stops serving by itself (its listener failed),
    /// with the sentence to show.
    void setOnFailure(std::function<void(const QString &message)> onFailure);

    /// Listens once this returns. Throws the header policy's KIVError for refused response
    /// headers (before any socket exists), or the platform's error: EIO when no socket can be
    /// made, the system's error when the bind or the listen fails (EADDRINUSE for a taken port).
    void start();

    /// Stops accepting and cuts every open connection; returns once every accept loop has ended.
    /// Harmless before `start` and when repeated.
    void stop();

    const QString &directory() const { return m_directory; }
    int port() const { return m_port; }

    /// How many loops accept: one per processor this process may run on, at most 8. With more
    /// than one, another loop keeps the waiting room.
    static int acceptLoopCount();

private:
    /// The first loop, which keeps the waiting room: the connections whose request has not
    /// begun, whichever loop accepted them. It `accepts` too when it is the only loop.
    void keepWaitingRoom(int listener, int wakeUp, bool accepts);
    /// Every other loop: accepts and answers, and hands the silent connections to the first.
    void acceptConnections(int listener, int wakeUp);
    /// Accepts the connections waiting in the listening socket; those whose request has not
    /// begun go into `room`, or without one are watched by `fresh` a moment before they go to the
    /// room's loop. False when accepting failed for good.
    bool acceptWaiting(int listener, int wakeUp, SiteStaticWaitingRoom *room, FreshConnections *fresh);
    /// Gives the waiting connections whose request has begun the places that can be had now.
    void startReady(SiteStaticWaitingRoom &room, std::chrono::steady_clock::time_point now);
    /// Answers or hands over a connection just accepted whose request has begun; false when
    /// nothing has arrived yet (or no place can be had), so it waits in the room.
    bool startAtAccept(const SiteStaticWaitingRoom::Waiting &accepted);
    /// Gives the connection its `reserved` place, or else a place if one can be had, and a
    /// worker to finish it; closes it when no place can be had.
    void handOver(const SiteStaticWaitingRoom::Waiting &accepted, std::chrono::steady_clock::time_point now,
                  SiteStaticHandover handover, bool reserved);
    /// Reports the first failure of any loop and ends them all.
    void reportFailure(int wakeUp, const QString &message);

    QString m_directory;
    int m_port = 0;
    bool m_spaFallback = false;
    bool m_directoryListing = false;
    ResponseHeaders m_responseHeaders;
    std::shared_ptr<const SiteAcceptedHosts> m_hosts;
    std::function<void(const QString &)> m_onFailure;

    std::shared_ptr<const SiteStaticResponder> m_responder;
    std::shared_ptr<SiteStaticConnections> m_connections;
    std::unique_ptr<SiteStaticArrivals> m_arrivals;
    std::unique_ptr<QThreadPool> m_workers;
    FileDescriptor m_listener;
    FileDescriptor m_wakeUp; ///< an eventfd: written once to end every accept loop
    std::vector<std::thread> m_acceptors;
    std::atomic<bool> m_failed = false;
};

} // namespace kiv
