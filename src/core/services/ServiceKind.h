#pragma once

#include <array>
#include <optional>

#include <QString>

namespace kiv {

/// The kinds of local service KIV runs. The raw values are stored in catalogues and receipts and
/// name each kind's folder of installed engine packages, so they never change.
enum class ServiceKind
{
    mysql,
    mariaDB,
    postgresql,
    mongodb,
    redis,
    valkey,
    memcached,
    meilisearch,
    typesense,
    mailpit,
    minio,
    rustfs,
};

/// Every kind, in the order above.
const std::array<ServiceKind, 12> &allServiceKinds();

/// "mysql", "mariaDB", "postgresql" ...
QString rawValue(ServiceKind kind);
std::optional<ServiceKind> serviceKindFromRawValue(const QString &rawValue);

/// The display title: "MySQL", "MariaDB", "PostgreSQL" ...
QString title(ServiceKind kind);

/// The file name of the kind's server program: "mysqld", "mariadbd", "postgres" ...
QString executableName(ServiceKind kind);

} // namespace kiv
