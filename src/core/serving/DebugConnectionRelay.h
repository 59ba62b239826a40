#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace kiv {

/// Hands a site's debug connections to the developer's IDE: Xdebug connects to a Unix socket in
/// the site's private workspace, and each connection is relayed to the IDE's loopback port only
/// while every socket listening there belongs to the developer's account. Any local account can
/// listen on a loopback port first, and whoever gets Xdebug's connection runs code in the site's
/// PHP; a refused connection is closed at once, so PHP goes on as when no IDE listens. The relay
/// runs on a thread of its own, so that a debugged request never waits for the main thread.
class DebugConnectionRelay final : public QObject
{
    Q_OBJECT

public:
    /// `refused` receives one sentence for each connection that was not relayed, on the relay's
    /// thread.
    DebugConnectionRelay(std::uint16_t idePort, uid_t developer, std::function<void(const QString &)> refused,
                         QObject *parent = nullptr);
    /// Closes the socket and every relayed connection.
    ~DebugConnectionRelay() override;

    /// Listens on `path` (a socket of the developer's alone). Throws KIVError when it cannot.
    void listen(const QString &path);

    /// Why a connection to the IDE's port is not made when these accounts listen there; nothing
    /// when it may be.
    static std::optional<QString> refusal(const std::optional<std::set<uid_t>> &listening, uid_t developer,
                                          std::uint16_t idePort);

private:
    QThread m_thread;
    /// The listener and its connections; lives on `m_thread`.
    QObject *m_relay;
};

} // namespace kiv
