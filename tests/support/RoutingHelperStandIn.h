#pragma once

#include <QString>
#include <QTemporaryDir>

#include "core/foundation/DataRoot.h"
#include "core/routing/LocalRoutingManager.h"
#include "support/ListeningUnixSocket.h"

namespace kiv::test {

/// The routing helper's side of the machine, faked where a test cannot have the real one: a
/// systemctl stand-in whose `enable` does what the started helper does (it writes the resolver
/// record) and whose `disable` takes both away, a unit and resolver folder of its own, a running
/// systemd-resolved, and the helper set-up run through a pkexec stand-in. No relay runs, so the "helper's
/// ports" the status checks end to end are the gateway's and the DNS server's own. Every `systemctl` call is
/// appended to `callLog()`.
class RoutingHelperStandIn
{
public:
    RoutingHelperStandIn();

    /// The routing context the app builds for `root` (caddy and mkcert by the standard lookup,
    /// the gateway certificate under the root's own authority), on free loopback ports and with
    /// this stand-in as the helper.
    LocalRoutingManager::Context context(const DataRoot &root) const;
    /// The same on `ports`, which are also the "helper's ports" the status probes.
    LocalRoutingManager::Context context(const DataRoot &root, const LocalRoutingPorts &ports) const;
    /// As if an administrator had enabled the helper and it had started.
    void enable() const;
    /// What `systemctl show` prints from now on.
    void setState(const QByteArray &showOutput) const { write(QStringLiteral("state"), showOutput); }
    /// From now on `systemctl show` waits, after it has logged its call, until `releaseShow`.
    void holdShow() const;
    /// Lets a held `systemctl show` answer, and later ones answer at once.
    void releaseShow() const;
    QString resolver() const { return m_machine.filePath(QStringLiteral("test")); }
    QString callLog() const;
    /// Every command run through the pkexec stand-in, one line each.
    QString elevationLog() const;
    QString unitFolder() const { return m_machine.filePath(QStringLiteral("units")); }
    QString helperProgram() const { return m_machine.filePath(QStringLiteral("helper")); }

private:
    QString showGate() const { return m_machine.filePath(QStringLiteral("show-gate")); }
    void write(const QString &name, const QByteArray &text, int mode = 0644) const;

    QTemporaryDir m_machine;
    ListeningUnixSocket m_resolved;
};

} // namespace kiv::test
