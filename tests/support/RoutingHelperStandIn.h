#pragma once

#include <QString>
#include <QTemporaryDir>

#include "core/foundation/DataRoot.h"
#include "core/routing/LocalRoutingManager.h"
#include "support/ListeningUnixSocket.h"

namespace kiv::test {

/// The routing helper's side of the machine, faked where a test cannot have the real one: a
/// systemctl stand-in whose `enable` does what the started helper does (it writes the resolver
/// record) and whose `disable` takes both away, a resolver folder of its own, and a running
/// systemd-resolved. No relay runs, so the "helper's ports" the status checks end to end are the
/// gateway's and the DNS server's own. Every `systemctl` call is appended to `callLog()`.
class RoutingHelperStandIn
{
public:
    RoutingHelperStandIn();

    /// The routing context the app builds for `root` (caddy and mkcert by the standard lookup,
    /// the gateway certificate under the root's own authority), on free loopback ports and with
    /// this stand-in as the helper.
    LocalRoutingManager::Context context(const DataRoot &root) const;
    /// As if an administrator had enabled the helper and it had started.
    void enable() const;
    /// What `systemctl show` prints from now on.
    void setState(const QByteArray &showOutput) const { write(QStringLiteral("state"), showOutput); }
    QString resolver() const { return m_machine.filePath(QStringLiteral("test")); }
    QString callLog() const;

private:
    void write(const QString &name, const QByteArray &text, int mode = 0644) const;

    QTemporaryDir m_machine;
    ListeningUnixSocket m_resolved;
};

} // namespace kiv::test
