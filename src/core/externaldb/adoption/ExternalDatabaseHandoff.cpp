#include "core/externaldb/adoption/ExternalDatabaseHandoff.h"

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/Sha256.h"

namespace kiv::ExternalDatabaseHandoff {

QString fingerprint(const ExternalDatabaseConnection &connection)
{
    const bool postgres = connection.kind == ServiceKind::postgresql;
    QString endpoint;
    if (connection.usesSocket()) {
        endpoint = QStringLiteral("socket:") + canonicalPath(standardizedPath(*connection.socketPath));
        if (postgres) {
            endpoint += QLatin1Char(':') + QString::number(connection.port);
        }
    } else {
        endpoint = QStringLiteral("tcp:loopback:") + QString::number(connection.port);
    }
    Sha256 digest;
    digest.add(
        (QString::fromLatin1(postgres ? "postgresql" : "mysql") + QLatin1Char('|') + endpoint).toUtf8());
    return QString::fromLatin1(digest.finish().toHex());
}

ExternalDatabaseConnection refreshed(const ExternalDatabaseConnection &saved,
                                     const std::vector<ExternalDatabaseConnection> &detected)
{
    const QString savedFingerprint = fingerprint(saved);
    std::vector<const ExternalDatabaseConnection *> candidates;
    for (const ExternalDatabaseConnection &candidate : detected) {
        if (candidate.kind == saved.kind && fingerprint(candidate) == savedFingerprint &&
            (candidate.owner == saved.owner || saved.owner == QLatin1String("Other"))) {
            candidates.push_back(&candidate);
        }
    }
    if (candidates.size() != 1 || !candidates.front()->recoverySource) {
        return saved;
    }
    const ExternalDatabaseConnection &candidate = *candidates.front();
    if (saved.recoverySource &&
        standardizedPath(canonicalPath(saved.recoverySource->dataDirectory)) !=
            standardizedPath(canonicalPath(candidate.recoverySource->dataDirectory))) {
        return saved;
    }
    ExternalDatabaseConnection result = saved;
    result.recoverySource = candidate.recoverySource;
    if (candidate.versionHint) {
        result.versionHint = candidate.versionHint;
    }
    if (saved.name == saved.owner + QLatin1Char(' ') + title(saved.kind)) {
        result.name = candidate.name;
    }
    result.owner = candidate.owner;
    return result;
}

} // namespace kiv::ExternalDatabaseHandoff
