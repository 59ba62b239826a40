#include "support/RoutingHelperStandIn.h"

#include <unistd.h>

#include <QDir>
#include <QFile>

#include "core/routing/LocalRoutingContext.h"
#include "core/routing/LocalRoutingSystem.h"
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
    write(QStringLiteral("systemctl"),
          "#!/bin/sh\necho \"$*\" >> '" + base + "/calls'\ncase \"$1\" in\n" +
              "show) cat '" + base + "/state';;\n" +
              "enable) cp '" + base + "/enabled' '" + base + "/state'; cp '" + base + "/resolver-text' '" +
              resolverPath + "';;\n" +
              "disable) cp '" + base + "/not-found' '" + base + "/state'; rm -f '" + resolverPath + "';;\nesac\n",
          0755);
}

LocalRoutingManager::Context RoutingHelperStandIn::context(const DataRoot &root) const
{
    SystemdHelperUnits::Location location;
    location.unitFolder = m_machine.filePath(QStringLiteral("units"));
    location.systemctl = m_machine.filePath(QStringLiteral("systemctl"));
    location.elevation.clear();
    location.systemdRuntimeFolder = m_machine.filePath(QStringLiteral("run-systemd"));
    LocalRoutingManager::Context context =
        LocalRoutingContext::make(root, m_machine.filePath(QStringLiteral("helper")), location);
    context.ports = LocalRoutingPorts::make(freeLoopbackPort(), freeLoopbackPort(), freeLoopbackPort());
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

QString RoutingHelperStandIn::callLog() const
{
    QFile file(m_machine.filePath(QStringLiteral("calls")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void RoutingHelperStandIn::write(const QString &name, const QByteArray &text, int mode) const
{
    writeFile(m_machine.filePath(name), text, mode);
}

} // namespace kiv::test
