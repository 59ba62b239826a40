#include "core/serving/DebugConnectionRelay.h"

#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpSocket>

#include "core/foundation/KIVError.h"
#include "core/serving/PortListenerOwner.h"

namespace kiv {

namespace {

/// The relay's work on its thread: each connection to the socket, checked and joined to the IDE.
class Relay final : public QObject
{
public:
    Relay(std::uint16_t idePort, uid_t developer, std::function<void(const QString &)> refused)
        : m_idePort(idePort)
        , m_developer(developer)
        , m_refused(std::move(refused))
    {
        connect(&m_server, &QLocalServer::newConnection, this, &Relay::accept);
    }

    /// Nothing when it listens on `path`, else the reason.
    std::optional<QString> listen(const QString &path)
    {
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(path)) {
            return m_server.errorString();
        }
        return std::nullopt;
    }

private:
    void accept();
    void relay(QLocalSocket *debugger);

    std::uint16_t m_idePort;
    uid_t m_developer;
    std::function<void(const QString &)> m_refused;
    QLocalServer m_server{this};
};

void Relay::accept()
{
    while (QLocalSocket *debugger = m_server.nextPendingConnection()) {
        relay(debugger);
    }
}

void Relay::relay(QLocalSocket *debugger)
{
    debugger->setParent(this);
    connect(debugger, &QLocalSocket::disconnected, debugger, &QObject::deleteLater);
    const auto refuse = [this, debugger](const std::optional<QString> &reason) {
        if (reason) {
            m_refused(*reason);
        }
        debugger->abort();
        debugger->deleteLater();
    };
    if (const std::optional<QString> refused = DebugConnectionRelay::refusal(
            PortListenerOwner::listeningAccounts(m_idePort), m_developer, m_idePort)) {
        refuse(refused);
        return;
    }
    auto *ide = new QTcpSocket(this);
    connect(ide, &QTcpSocket::disconnected, ide, &QObject::deleteLater);
    connect(ide, &QTcpSocket::connected, debugger, [this, ide, debugger, refuse] {
        // Another account may have taken the port between the check and the connection.
        if (const std::optional<QString> refused = DebugConnectionRelay::refusal(
                PortListenerOwner::listeningAccounts(m_idePort), m_developer, m_idePort)) {
            ide->abort();
            ide->deleteLater();
            refuse(refused);
            return;
        }
        ide->write(debugger->readAll());
        connect(debugger, &QLocalSocket::readyRead, ide,
                [ide, debugger] { ide->write(debugger->readAll()); });
    });
    connect(ide, &QTcpSocket::errorOccurred, debugger, [ide, refuse](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError) {
            ide->abort();
            ide->deleteLater();
            refuse(std::nullopt);
        }
    });
    connect(ide, &QTcpSocket::readyRead, debugger, [ide, debugger] { debugger->write(ide->readAll()); });
    connect(ide, &QTcpSocket::disconnected, debugger, [ide, debugger] {
        debugger->write(ide->readAll());
        debugger->disconnectFromServer();
    });
    connect(debugger, &QLocalSocket::disconnected, ide, [ide, debugger] {
        if (ide->state() == QAbstractSocket::ConnectedState) {
            ide->write(debugger->readAll());
            ide->disconnectFromHost();
        } else {
            ide->abort();
            ide->deleteLater();
        }
    });
    ide->connectToHost(QHostAddress::LocalHost, m_idePort);
}

} // namespace

DebugConnectionRelay::DebugConnectionRelay(std::uint16_t idePort, uid_t developer,
                                           std::function<void(const QString &)> refused, QObject *parent)
    : QObject(parent)
    , m_relay(new Relay(idePort, developer, std::move(refused)))
{
    m_thread.setObjectName(QStringLiteral("KIV debug relay"));
    m_relay->moveToThread(&m_thread);
    m_thread.start();
}

DebugConnectionRelay::~DebugConnectionRelay()
{
    QObject *relay = m_relay;
    QMetaObject::invokeMethod(
        relay, [relay] { delete relay; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void DebugConnectionRelay::listen(const QString &path)
{
    auto *relay = static_cast<Relay *>(m_relay);
    std::optional<QString> failed;
    QMetaObject::invokeMethod(
        relay, [relay, path, &failed] { failed = relay->listen(path); }, Qt::BlockingQueuedConnection);
    if (failed) {
        throw KIVError(QStringLiteral("KIV could not open the site’s debug connection socket: ") + *failed);
    }
}

std::optional<QString> DebugConnectionRelay::refusal(const std::optional<std::set<uid_t>> &listening,
                                                     uid_t developer, std::uint16_t idePort)
{
    const QString advice = QStringLiteral(" Start your IDE’s debug listener on port %1.").arg(idePort);
    if (!listening) {
        return QStringLiteral("KIV could not tell which account listens on port %1, so this request ran "
                              "without debugging.")
            .arg(idePort);
    }
    if (listening->empty()) {
        return QStringLiteral("No debug listener of yours is on port %1, so this request ran without "
                              "debugging.")
                   .arg(idePort) +
               advice;
    }
    if (listening->size() > 1 || !listening->contains(developer)) {
        return QStringLiteral("Another account listens on port %1, so KIV did not hand it this request’s "
                              "debug connection.")
                   .arg(idePort) +
               advice;
    }
    return std::nullopt;
}

} // namespace kiv
