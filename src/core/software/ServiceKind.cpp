#include "core/software/ServiceKind.h"

#include <map>

using namespace Qt::StringLiterals;

namespace kiv {

namespace {

struct KindNames
{
    ServiceKind kind;
    const char *rawValue;
    const char *title;
    const char *executableName;
    const char *subtitle;
    const char *symbol;
    int defaultPort;
    /// The second port at the default port; 0 for one-port kinds.
    int defaultSecondPort;
};

constexpr const char *relational = "Relational database";
constexpr const char *inMemory = "In-memory data store";
constexpr const char *search = "Search engine";
constexpr const char *storage = "S3-compatible storage";
constexpr const char *drive = "externaldrive";
constexpr const char *chip = "memorychip";
constexpr const char *glass = "magnifyingglass";
constexpr const char *cloudDrive = "externaldrive.badge.icloud";

constexpr KindNames kindNames[] = {
    {ServiceKind::mysql, "mysql", "MySQL", "mysqld", relational, drive, 3306, 0},
    {ServiceKind::mariaDB, "mariaDB", "MariaDB", "mariadbd", relational, drive, 3306, 0},
    {ServiceKind::postgresql, "postgresql", "PostgreSQL", "postgres", relational, drive, 5432, 0},
    {ServiceKind::mongodb, "mongodb", "MongoDB", "mongod", "Document database", drive, 27017, 0},
    {ServiceKind::redis, "redis", "Redis", "redis-server", inMemory, chip, 6379, 0},
    {ServiceKind::valkey, "valkey", "Valkey", "valkey-server", inMemory, chip, 6379, 0},
    {ServiceKind::memcached, "memcached", "Memcached", "memcached", "Memory cache", chip, 11211, 0},
    {ServiceKind::meilisearch, "meilisearch", "Meilisearch", "meilisearch", search, glass, 7700, 0},
    {ServiceKind::typesense, "typesense", "Typesense", "typesense-server", search, glass, 8108, 8107},
    {ServiceKind::mailpit, "mailpit", "Mailpit", "mailpit", "Local email inbox", "envelope", 8025, 1025},
    {ServiceKind::minio, "minio", "MinIO", "minio", storage, cloudDrive, 9000, 9001},
    {ServiceKind::rustfs, "rustfs", "RustFS", "rustfs", storage, cloudDrive, 9000, 9001},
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

QString subtitle(ServiceKind kind)
{
    return QString::fromLatin1(namesOf(kind).subtitle);
}

QString symbol(ServiceKind kind)
{
    return QString::fromLatin1(namesOf(kind).symbol);
}

int defaultPort(ServiceKind kind)
{
    return namesOf(kind).defaultPort;
}

bool usesSecondPort(ServiceKind kind)
{
    return namesOf(kind).defaultSecondPort != 0;
}

std::vector<int> ports(ServiceKind kind, int port)
{
    const KindNames &names = namesOf(kind);
    if (names.defaultSecondPort == 0 || port < 1 || port > 65534) {
        return {port};
    }
    const bool pairedAtDefault =
        (kind == ServiceKind::typesense || kind == ServiceKind::mailpit) && port == names.defaultPort;
    return {port, pairedAtDefault ? names.defaultSecondPort : port + 1};
}

const QStringList &versions(ServiceKind kind)
{
    static const QStringList onlyDefault{QStringLiteral("Default")};
    static const std::map<ServiceKind, QStringList> choices{
        {ServiceKind::mysql, {u"Default"_s, u"26.10"_s, u"9.7"_s, u"8.4"_s, u"8.0"_s}},
        {ServiceKind::mariaDB, {u"Default"_s, u"13.0"_s, u"12.3"_s, u"11.8"_s, u"11.4"_s, u"10.11"_s}},
        {ServiceKind::postgresql, {u"Default"_s, u"18"_s, u"17"_s, u"16"_s, u"15"_s, u"14"_s}},
        {ServiceKind::mongodb, {u"Default"_s, u"9.0"_s, u"8.0"_s, u"7.0"_s}},
        {ServiceKind::redis, {u"Default"_s, u"8.10"_s, u"8.2"_s, u"6.2"_s}},
        {ServiceKind::typesense, {u"Default"_s, u"30.2"_s, u"29.0"_s}},
    };
    const auto found = choices.find(kind);
    return found == choices.end() ? onlyDefault : found->second;
}

std::optional<QString> formula(ServiceKind kind, const QString &version)
{
    if (!versions(kind).contains(version) || kind == ServiceKind::mongodb || kind == ServiceKind::typesense ||
        kind == ServiceKind::rustfs) {
        return std::nullopt;
    }
    const QString package = kind == ServiceKind::mariaDB ? u"mariadb"_s : rawValue(kind);
    if (version == u"Default"_s) {
        return kind == ServiceKind::postgresql ? u"postgresql@18"_s : package;
    }
    return package + u'@' + version;
}

} // namespace kiv
