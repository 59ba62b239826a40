#include "platform/trust/SystemTrustStore.h"

#include <unistd.h>

namespace kiv {

SystemTrustStore::Location SystemTrustStore::systemLocation()
{
    Location location;
    if (::geteuid() == 0) {
        location.elevation.clear();
    }
    return location;
}

SystemTrustStore::SystemTrustStore(Location location)
    : m_location(std::move(location))
{}

QString SystemTrustStore::certificatePath() const
{
    return m_location.certificateFolder + QStringLiteral("/kiv-local-authority.crt");
}

SystemTrustStore::Command SystemTrustStore::elevated(QString program, QStringList arguments) const
{
    if (m_location.elevation.isEmpty()) {
        return Command{std::move(program), std::move(arguments)};
    }
    QStringList all = m_location.elevation.mid(1);
    all.append(program);
    all.append(arguments);
    return Command{m_location.elevation.front(), all};
}

QList<SystemTrustStore::Command> SystemTrustStore::addCommands(const QString &pemFile) const
{
    return {
        elevated(m_location.install,
                 {QStringLiteral("-m"), QStringLiteral("0644"), pemFile, certificatePath()}),
        elevated(m_location.update, {}),
    };
}

QList<SystemTrustStore::Command> SystemTrustStore::removeCommands() const
{
    return {
        elevated(m_location.remove, {QStringLiteral("-f"), QStringLiteral("--"), certificatePath()}),
        elevated(m_location.update, {QStringLiteral("--fresh")}),
    };
}

} // namespace kiv
