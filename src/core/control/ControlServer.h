#pragma once

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "controlwire/ControlMessages.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

struct ControlSession;

/// The app's end of the control channel: a Unix socket `control.sock` in the data root that
/// accepts connections of this user only, at most 16 at a time, reads one request line each,
/// runs it through the handler on the main thread and writes the reply line, and before it the
/// notes the handler sends when the request asked for them. Socket work runs
/// on threads of its own; the main thread never waits on a client. The request must arrive
/// within 15 seconds and the reply be taken within 15 seconds, and when every place is taken a
/// new connection takes the place of the oldest one still sending its request, so idle or slow
/// clients never keep a working one out.
class ControlServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ControlServer)
public:
    /// Sends one note to the client before the reply (on the main thread, while the handler
    /// runs); empty when the client asked for none.
    using Notes = std::function<void(const QString &)>;
    /// Runs one request on the main thread. It answers every failure with a reply; the token is
    /// cancelled when the server stops while the request runs.
    using Handler =
        std::function<QCoro::Task<front::ControlResponse>(front::ControlRequest, CancellationToken, Notes)>;

    /// `tightenRoot`: whether an existing data root may be made private (0700). A data root that
    /// someone else chose and shares is left as it is; the socket itself is private either way.
    ControlServer(QString root, bool tightenRoot, QObject *parent = nullptr);
    /// Stops listening and ends every connection; handlers still running lose their clients.
    ~ControlServer() override;

    /// Starts listening; does nothing while already listening. Throws KIVError, or the file
    /// system's error for the data root.
    void start(Handler handler);
    /// Stops listening, ends every open connection at once, cancels the running handlers and
    /// removes the socket. Never fails.
    void stop();
    /// `stop()`, then waits until every handler that was running has finished.
    QCoro::Task<> shutdown();

    bool isListening() const { return m_descriptor >= 0; }
    QString socketPath() const;

Q_SIGNALS:
    /// A handler finished (the last one lets a waiting shutdown go on).
    void handlerFinished();

private:
    static void acceptLoop(std::shared_ptr<ControlSession> session, int listening);
    static void serveConnection(std::shared_ptr<ControlSession> session, int descriptor);
    void runRequest(std::shared_ptr<ControlSession> session, int descriptor, front::ControlRequest request);
    QCoro::Task<> executeRequest(std::shared_ptr<ControlSession> session, int descriptor,
                                 front::ControlRequest request);
    void removeStaleSocket(const QByteArray &path) const;

    QString m_root;
    bool m_tightenRoot = false;
    int m_descriptor = -1;
    std::shared_ptr<ControlSession> m_session;
    std::thread m_acceptThread;
    Handler m_handler;
    std::map<QUuid, CancellationToken> m_handlers;
};

} // namespace kiv
