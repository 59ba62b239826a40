#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The extensions a signed PostgreSQL package may carry, in the order every list shows them.
enum class PostgresExtensionKind
{
    postgis,
    pgrouting,
    vector,
};

const std::array<PostgresExtensionKind, 3> &allPostgresExtensionKinds();
/// The PostgreSQL extension name, which is also the stored value ("vector" for pgvector).
QString extensionName(PostgresExtensionKind kind);
QString title(PostgresExtensionKind kind);
/// Every extension the kind needs, itself last: pgRouting needs PostGIS.
std::vector<PostgresExtensionKind> dependencies(PostgresExtensionKind kind);
std::optional<PostgresExtensionKind> postgresExtensionKindFromName(const QString &name);

/// One extension in the selected database.
struct PostgresExtensionState
{
    PostgresExtensionKind kind = PostgresExtensionKind::postgis;
    std::optional<QString> availableVersion; ///< the server's default version; none when not offered
    std::optional<QString> installedVersion; ///< none when not enabled in the database

    /// Both versions known and different as texts; no ordering is applied.
    bool updateAvailable() const
    {
        return availableVersion && installedVersion && *availableVersion != *installedVersion;
    }

    friend bool operator==(const PostgresExtensionState &, const PostgresExtensionState &) = default;
};

enum class PostgresExtensionChange
{
    update,
    remove,
};

/// A checked change the user may confirm.
struct PostgresExtensionReview
{
    QUuid id;
    ServiceInstance instance;
    QString database;
    PostgresExtensionKind kind = PostgresExtensionKind::postgis;
    PostgresExtensionChange change = PostgresExtensionChange::update;
    QString installedVersion;
    std::optional<QString> targetVersion; ///< for an update
};

} // namespace kiv
