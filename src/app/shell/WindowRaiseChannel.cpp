#include "app/shell/WindowRaiseChannel.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace kiv {

namespace {

constexpr QByteArrayView request = "raise\n";
constexpr QByteArrayView reply = "raised\n";

} // namespace

WindowRaiseChannel::WindowRaiseChannel(const QString &root, QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_path(path(root))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_path);
    if (m_server->listen(m_path)) {
        connect(m_server, &QLocalServer::newConnection, this, &WindowRaiseChannel::answer);
    }
}

WindowRaiseChannel::~WindowRaiseChannel()
{
    if (m_server->isListening()) {
        m_server->close(); // removes the socket file, so no later launch waits on a dead app
    }
}

QString WindowRaiseChannel::path(const QString &root)
{
    return root + QStringLiteral("/window.sock");
}

void WindowRaiseChannel::answer()
{
    while (QLocalSocket *client = m_server->nextPendingConnection()) {
        if (m_held >= places) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++m_held;
        connect(client, &QObject::destroyed, this, [this] { --m_held; });
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(requestDeadlineMilliseconds, client, [client] {
            client->abort();
            client->deleteLater();
        });
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (client->bytesAvailable() < request.size()) {
                return;
            }
            // Anything but the one request is dropped: the socket asks for nothing else.
            if (client->read(request.size()) == request) {
                Q_EMIT raiseRequested();
                client->write(reply.data(), reply.size());
                client->flush();
            }
            client->disconnectFromServer();
        });
    }
}

bool WindowRaiseChannel::askRunningApp(const QString &root, int timeoutMilliseconds)
{
    QLocalSocket socket;
    socket.connectToServer(path(root));
    if (!socket.waitForConnected(timeoutMilliseconds)) {
        return false;
    }
    socket.write(request.data(), request.size());
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) {
        return false;
    }
    QByteArray answered;
    while (answered.size() < reply.size() && socket.waitForReadyRead(timeoutMilliseconds)) {
        answered += socket.readAll();
    }
    return answered == reply;
}

} // namespace kiv
