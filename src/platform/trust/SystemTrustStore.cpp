#include "platform/trust/SystemTrustStore.h"

#include <unistd.h>

namespace kiv {

SystemTrustStore::Location SystemTrustStore::systemLocation(QString setupProgram)
{
    Location location;
    location.setupProgram = std::move(setupProgram);
    if (::geteuid() == 0) {
        location.elevation.clear();
    }
    return location;
}

SystemTrustStore::SystemTrustStore(Location location)
    : m_location(std::move(location))
{}

QString SystemTrustStore::certificateFileName()
{
    return QStringLiteral("kiv-local-authority.crt");
}

QString SystemTrustStore::certificatePath() const
{
    return m_location.certificateFolder + QLatin1Char('/') + certificateFileName();
}

QStringList SystemTrustStore::addArguments(const QString &pemFile)
{
    return {QStringLiteral("trust-authority"), pemFile};
}

QStringList SystemTrustStore::removeArguments()
{
    return {QStringLiteral("untrust-authority")};
}

SystemTrustStore::Command SystemTrustStore::elevated(QStringList arguments) const
{
    if (m_location.elevation.isEmpty()) {
        return Command{m_location.setupProgram, std::move(arguments)};
    }
    QStringList all = m_location.elevation.mid(1);
    all.append(m_location.setupProgram);
    all.append(arguments);
    return Command{m_location.elevation.front(), all};
}

SystemTrustStore::Command SystemTrustStore::addCommand(const QString &pemFile) const
{
    return elevated(addArguments(pemFile));
}

SystemTrustStore::Command SystemTrustStore::removeCommand() const
{
    return elevated(removeArguments());
}

SystemTrustStore::Command SystemTrustStore::updateCommand() const
{
    return Command{m_location.update, {}};
}

SystemTrustStore::Command SystemTrustStore::freshUpdateCommand() const
{
    return Command{m_location.update, {QStringLiteral("--fresh")}};
}

} // namespace kiv
