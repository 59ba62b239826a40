#include "support/RoutingHelperStandIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "core/routing/LocalRoutingContext.h"
#include "core/routing/LocalRoutingSystem.h"
#include "support/HelperSetupStandIn.h"
#include "support/NetworkProbes.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

RoutingHelperStandIn::RoutingHelperStandIn()
{
    QDir(m_machine.path()).mkpath(QStringLiteral("units"));
    QDir(m_machine.path()).mkpath(QStringLiteral("run-systemd"));
    write(QStringLiteral("resolver-text"), LocalRoutingSystem::resolverContents.toUtf8());
    write(QStringLiteral("not-found"), "Id=x.socket\nLoadState=not-found\n");
    write(QStringLiteral("enabled"), "Id=x.socket\nLoadState=loaded\nUnitFileState=enabled\n");
    write(QStringLiteral("state"), "Id=x.socket\nLoadState=not-found\n");
    write(QStringLiteral("helper"), "#!/bin/sh\n", 0755);
    const QByteArray base = m_machine.path().toUtf8();
    const QByteArray resolverPath = resolver().toUtf8();
    write(QStringLiteral("state-handover"), "Id=x.socket\nLoadState=not-found\n");
    // The two definitions have a registration each; a command naming the hand-over units is about
    // the hand-over one.
    write(QStringLiteral("systemctl"),
          "#!/bin/sh\necho \"$*\" >> '" + base + "/calls'\n" + "case \"$*\" in *handover*) state='" + base +
              "/state-handover';; *) state='" + base + "/state';; esac\ncase \"$1\" in\n" +
              "show) if [ -p '" + base + "/show-gate' ]; then read line < '" + base +
              "/show-gate'; fi; cat \"$state\";;\n" + "enable) cp '" + base + "/enabled' \"$state\"; cp '" +
              base + "/resolver-text' '" + resolverPath + "';;\n" + "disable) cp '" + base +
              "/not-found' \"$state\"; rm -f '" + resolverPath + "';;\nesac\n",
          0755);
}

LocalRoutingManager::Context RoutingHelperStandIn::context(const DataRoot &root) const
{
    return context(root, LocalRoutingPorts::make(freeLoopbackPort(), freeLoopbackPort(), freeLoopbackPort()));
}

LocalRoutingManager::Context RoutingHelperStandIn::context(const DataRoot &root,
                                                           const LocalRoutingPorts &ports) const
{
    SystemdHelperUnits::Location location;
    location.unitFolder = m_machine.filePath(QStringLiteral("units"));
    location.systemctl = m_machine.filePath(QStringLiteral("systemctl"));
    location.systemdRuntimeFolder = m_machine.filePath(QStringLiteral("run-systemd"));
    installHelperSetupStandIn(m_machine.path(), location, helperProgram());
    LocalRoutingManager::Context context = LocalRoutingContext::make(root, helperProgram(), location);
    context.ports = ports;
    context.helper->inspection = LocalHelperInspection{
        .resolverPath = resolver(),
        .resolverOwner = ::geteuid(),
        .ports = {quint16(context.ports.http), quint16(context.ports.https), context.ports.dns},
        .resolverService = m_resolved.path(),
    };
    return context;
}

void RoutingHelperStandIn::enable() const
{
    runProgram(m_machine.filePath(QStringLiteral("systemctl")), {QStringLiteral("enable")});
}

void RoutingHelperStandIn::holdShow() const
{
    ::mkfifo(QFile::encodeName(showGate()).constData(), 0600);
}

void RoutingHelperStandIn::releaseShow() const
{
    const QByteArray path = QFile::encodeName(showGate());
    // Without a waiting reader the open fails at once, and nothing is held.
    const int gate = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
    if (gate >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(gate, "\n", 1);
        ::close(gate);
    }
    ::unlink(path.constData());
}

QString RoutingHelperStandIn::callLog() const
{
    QFile file(m_machine.filePath(QStringLiteral("calls")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString RoutingHelperStandIn::elevationLog() const
{
    QFile file(m_machine.filePath(QStringLiteral("pkexec-calls")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void RoutingHelperStandIn::write(const QString &name, const QByteArray &text, int mode) const
{
    writeFile(m_machine.filePath(name), text, mode);
}

} // namespace kiv::test
