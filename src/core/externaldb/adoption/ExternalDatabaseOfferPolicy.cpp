#include "core/externaldb/adoption/ExternalDatabaseOfferPolicy.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "core/services/registry/ServiceManager.h"

namespace kiv::ExternalDatabaseOfferPolicy {

namespace {

bool runs(const ExternalDatabaseConnection &candidate)
{
    if (candidate.socketPath) {
        const QString socket =
            candidate.kind == ServiceKind::postgresql
                ? *candidate.socketPath + QStringLiteral("/.s.PGSQL.") + QString::number(candidate.port)
                : *candidate.socketPath;
        return QFileInfo(socket).exists();
    }
    return candidate.port >= 1 && candidate.port <= 65535 &&
           ServiceManager::portIsOpen(static_cast<int>(candidate.port));
}

} // namespace

bool holdsUserDatabases(ServiceKind kind, const QString &dataDirectory)
{
    if (kind == ServiceKind::postgresql) {
        // One folder per database under "base": template0, template1 and postgres come with
        // every cluster.
        const QStringList databases =
            QDir(dataDirectory + QStringLiteral("/base")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return std::count_if(databases.begin(), databases.end(), [](const QString &name) {
                   bool number = false;
                   name.toULongLong(&number);
                   return number;
               }) > 3;
    }
    // One folder per database; the engine's own schemas and its "#"-named work folders aside.
    static const QStringList own = {QStringLiteral("mysql"), QStringLiteral("performance_schema"),
                                    QStringLiteral("sys")};
    const QStringList folders = QDir(dataDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::any_of(folders.begin(), folders.end(), [](const QString &name) {
        return !own.contains(name) && !name.startsWith(QLatin1Char('#'));
    });
}

bool isWorthOffering(const ExternalDatabaseConnection &candidate)
{
    if (runs(candidate)) {
        return true;
    }
    return candidate.recoverySource &&
           holdsUserDatabases(candidate.kind, candidate.recoverySource->dataDirectory);
}

std::vector<ExternalDatabaseConnection> worthOffering(std::vector<ExternalDatabaseConnection> candidates)
{
    std::erase_if(candidates,
                  [](const ExternalDatabaseConnection &candidate) { return !isWorthOffering(candidate); });
    return candidates;
}

} // namespace kiv::ExternalDatabaseOfferPolicy
