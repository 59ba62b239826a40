#include "core/services/ServiceKind.h"

namespace kiv {

namespace {

struct KindNames
{
    ServiceKind kind;
    const char *rawValue;
    const char *title;
    const char *executableName;
};

constexpr KindNames kindNames[] = {
    {ServiceKind::mysql, "mysql", "MySQL", "mysqld"},
    {ServiceKind::mariaDB, "mariaDB", "MariaDB", "mariadbd"},
    {ServiceKind::postgresql, "postgresql", "PostgreSQL", "postgres"},
    {ServiceKind::mongodb, "mongodb", "MongoDB", "mongod"},
    {ServiceKind::redis, "redis", "Redis", "redis-server"},
    {ServiceKind::valkey, "valkey", "Valkey", "valkey-server"},
    {ServiceKind::memcached, "memcached", "Memcached", "memcached"},
    {ServiceKind::meilisearch, "meilisearch", "Meilisearch", "meilisearch"},
    {ServiceKind::typesense, "typesense", "Typesense", "typesense-server"},
    {ServiceKind::mailpit, "mailpit", "Mailpit", "mailpit"},
    {ServiceKind::minio, "minio", "MinIO", "minio"},
    {ServiceKind::rustfs, "rustfs", "RustFS", "rustfs"},
};

const KindNames &namesOf(ServiceKind kind)
{
    const auto index = static_cast<std::size_t>(kind);
    Q_ASSERT(index < std::size(kindNames) && kindNames[index].kind == kind && "the table follows the enum");
    return kindNames[index];
}

} // namespace

const std::array<ServiceKind, 12> &allServiceKinds()
{
    static const std::array<ServiceKind, 12> kinds = [] {
        std::array<ServiceKind, 12> all{};
        for (std::size_t index = 0; index < all.size(); ++index) {
            all[index] = kindNames[index].kind;
        }
        return all;
    }();
    return kinds;
}

QString rawValue(ServiceKind kind)
{
    return QString::fromLatin1(namesOf(kind).rawValue);
}

std::optional<ServiceKind> serviceKindFromRawValue(const QString &rawValue)
{
    for (const KindNames &names : kindNames) {
        if (rawValue == QLatin1StringView(names.rawValue)) {
            return names.kind;
        }
    }
    return std::nullopt;
}

QString title(ServiceKind kind)
{
    return QString::fromLatin1(namesOf(kind).title);
}

QString executableName(ServiceKind kind)
{
    return QString::fromLatin1(namesOf(kind).executableName);
}

} // namespace kiv
