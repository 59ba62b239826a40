#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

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

/// "Relational database", "In-memory data store" ...
QString subtitle(ServiceKind kind);
/// The name of the symbol image the pages show for the kind.
QString symbol(ServiceKind kind);
/// The port a first instance of the kind listens on.
int defaultPort(ServiceKind kind);
/// Typesense (peering), Mailpit (SMTP), MinIO and RustFS (web console) occupy a second port.
bool usesSecondPort(ServiceKind kind);
/// The ports an instance of `kind` at main port `port` occupies: the main port, then the second
/// one for a two-port kind at a port from 1 to 65534. Typesense at 8108 pairs with 8107 and
/// Mailpit at 8025 with 1025; every other second port is `port + 1`.
std::vector<int> ports(ServiceKind kind, int port);

/// The built-in version choices offered before the signed catalogue has been read, "Default"
/// first.
const QStringList &versions(ServiceKind kind);

/// The package-manager formula under which an older, unpackaged installation of the kind and
/// version is looked for; none for a version that is not built in and for kinds no package
/// manager carries.
std::optional<QString> formula(ServiceKind kind, const QString &version);

} // namespace kiv
