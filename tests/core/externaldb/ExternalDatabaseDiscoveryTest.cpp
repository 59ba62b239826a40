#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Discovery = ExternalDatabaseDiscovery;

void writeDiscoveryFile(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable) {
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

QString summary(const ExternalDatabaseConnection &c)
{
    return c.owner + u'|' + c.name + u'|' + c.host + u':' + QString::number(c.port) + u'|' +
           c.socketPath.value_or(u"-"_s) + u'|' + c.versionHint.value_or(u"-"_s);
}

TEST(ExternalDatabaseDiscovery, ReadsServerOptionsFromConfigurationText)
{
    EXPECT_EQ(Discovery::mysqlOptions(u"[mysqld]\nport = 3307 # local\n"_s).port, 3307);
    EXPECT_EQ(Discovery::mysqlOptions(u"port = 3307\n[client]\nport = 3307\n"_s).port, std::nullopt);
    EXPECT_EQ(Discovery::mysqlOptions(u"[mysqld]\nport=3307\nport=abc\n"_s).port, std::nullopt);
    const Discovery::ServerOptions socket = Discovery::mysqlOptions(
        u"[mysqld]\nsocket = '/tmp/my#1.sock'\nskip_networking\nbind-address = ::\n"_s);
    EXPECT_EQ(socket.socket, u"/tmp/my#1.sock"_s);
    EXPECT_TRUE(socket.socketOnly);
    EXPECT_EQ(socket.host, u"::1"_s);
    EXPECT_FALSE(Discovery::mysqlOptions(u"[mysqld]\nskip-networking = OFF\n"_s).socketOnly);
    EXPECT_EQ(Discovery::mysqlOptions(u"[mysqld]\nbind-address = 192.168.1.10\n"_s).host, std::nullopt);

    const Discovery::ServerOptions postgres = Discovery::postgresOptions(
        u"listen_addresses = ''\nunix_socket_directories = '/tmp, /var/run/postgresql'\nport = 5432\nport = 5433\n"_s);
    EXPECT_TRUE(postgres.socketOnly);
    EXPECT_EQ(postgres.socket, u"/tmp"_s);
    EXPECT_EQ(postgres.port, 5433);

    EXPECT_EQ(Discovery::validPort(u"+3306"_s), 3306);
    for (const QString &bad : {u"0"_s, u"65536"_s, u" 3306"_s, u"abc"_s}) {
        EXPECT_EQ(Discovery::validPort(bad), std::nullopt) << bad.toStdString();
    }
    EXPECT_EQ(Discovery::cleanVersion(u"16-alpine"_s), u"16-alpine"_s);
    EXPECT_EQ(Discovery::cleanVersion(u"latest"_s), std::nullopt);
    EXPECT_EQ(Discovery::engine(u"/opt/homebrew/opt/mariadb/bin/mysqld"_s), ServiceKind::mariaDB);
    EXPECT_EQ(Discovery::engine(u"/usr/lib/postgresql/15/bin/postmaster"_s), ServiceKind::postgresql);
    EXPECT_EQ(Discovery::engine(u"/usr/bin/mongod"_s), std::nullopt);
    EXPECT_EQ(
        Discovery::versionHint({u"/opt/homebrew/Cellar/mysql@8.4/8.4.3_1/bin/mysqld"_s}, ServiceKind::mysql),
        u"8.4.3_1"_s);
    EXPECT_EQ(Discovery::versionHint({u"/opt/homebrew/var/postgresql@16"_s}, ServiceKind::postgresql),
              u"16"_s);
    EXPECT_TRUE(Discovery::compatibleVersionHints(u"8.4"_s, u"8.4.3_1"_s));
    EXPECT_FALSE(Discovery::compatibleVersionHints(u"8.0"_s, u"8.4.3"_s));
    EXPECT_TRUE(Discovery::compatibleVersionHints(u"16_2"_s, u"16.1"_s));
}

TEST(ExternalDatabaseDiscovery, OffersPublishedDatabaseContainers)
{
    const QString output =
        u"mysql:8.4\tshop-db\t0.0.0.0:3307->3306/tcp, [::]:3307->3306/tcp\n"
        u"docker.io/library/postgres:16-alpine\tpg\t[::]:5433->5432/tcp\n"
        u"redis:7\tcache\t0.0.0.0:6379->6379/tcp\n"
        u"bitnami/mariadb:latest\tmaria\t3306/tcp, 192.168.1.5:3308->3306/tcp, 127.0.0.1:3309->3306/tcp\n"_s;
    QStringList found;
    for (const ExternalDatabaseConnection &candidate : Discovery::dockerCandidates(output)) {
        found << summary(candidate) + u'|' + candidate.username;
    }
    EXPECT_EQ(found, (QStringList{u"Docker|shop-db|127.0.0.1:3307|-|8.4|root"_s,
                                  u"Docker|pg|::1:5433|-|16-alpine|"_s + currentLoginName(),
                                  u"Docker|maria|127.0.0.1:3309|-|-|root"_s}));
}

TEST(ExternalDatabaseDiscovery, TurnsProcessesIntoCandidatesByTheirListenersOrSockets)
{
    using Discovery::Listener;
    const std::vector<Discovery::ServerProcess> processes = {
        {10, u"/opt/homebrew/opt/mysql/bin/mysqld"_s, ServiceKind::mysql},
        {11, u"/usr/sbin/mysqld"_s, ServiceKind::mysql},
        {12, u"/usr/lib/postgresql/15/bin/postgres"_s, ServiceKind::postgresql},
        {13, u"/usr/sbin/mariadbd"_s, ServiceKind::mariaDB},
    };
    const std::vector<Listener> listeners = {{10, u"::1"_s, 3306},
                                             {10, u"127.0.0.1"_s, 3306},
                                             {10, u"127.0.0.1"_s, 33060},
                                             {11, u"127.0.0.1"_s, 33060}};
    std::map<std::int64_t, Discovery::ProcessFiles> files;
    files[10].directory = u"/Applications/MAMP/db"_s;
    files[11].sockets = {u"/tmp/mysql.sock"_s, u"/tmp/mysqlx.sock"_s};
    files[12].sockets = {u"/tmp/.s.PGSQL.5433"_s, u"/tmp/.s.PGSQL.5433.lock"_s};
    files[13].directory = u"/srv/kiv/services/x"_s;
    QStringList found;
    for (const ExternalDatabaseConnection &candidate :
         Discovery::processCandidates(processes, listeners, files, {u"/srv/kiv"_s})) {
        found << summary(candidate);
    }
    EXPECT_EQ(found, (QStringList{u"MAMP|MAMP MySQL|127.0.0.1:3306|-|-"_s,
                                  u"Local|Local MySQL|127.0.0.1:3306|/tmp/mysql.sock|-"_s,
                                  u"Local|Local PostgreSQL|127.0.0.1:5433|/tmp|-"_s}));
    EXPECT_EQ(Discovery::owner({u"/OPT/HOMEBREW/opt/mysql/bin/mysqld"_s}), u"Local"_s);
    EXPECT_EQ(Discovery::owner({u"/opt/homebrew/opt/postgresql/bin/postgres"_s}), u"Homebrew"_s);
    EXPECT_FALSE(Discovery::isExcluded(u"/data/mysql2"_s, {u"/data/mysql"_s}));
    EXPECT_FALSE(Discovery::isExcluded(u"/data"_s, {u"/"_s}));
}

TEST(ExternalDatabaseDiscovery, ReadsTheSystemsConfiguredInstallations)
{
    QTemporaryDir root;
    Discovery::Places places;
    places.home = root.filePath(u"home"_s);
    places.debianMySQL = root.filePath(u"etc/mysql"_s);
    places.debianMySQLData = root.filePath(u"var/lib/mysql"_s);
    places.debianPostgres = root.filePath(u"etc/postgresql"_s);
    places.debianPostgresData = root.filePath(u"var/lib/postgresql"_s);
    places.debianPrograms = root.filePath(u"usr/sbin"_s);
    places.debianPostgresReleases = root.filePath(u"usr/lib/postgresql"_s);
    places.homebrewPrefixes = {root.filePath(u"brew"_s)};
    writeDiscoveryFile(places.debianPrograms + u"/mariadbd"_s, "", true);
    writeDiscoveryFile(places.debianMySQL + u"/my.cnf"_s, "!includedir /etc/mysql/mariadb.conf.d/\n");
    writeDiscoveryFile(places.debianMySQL + u"/mariadb.conf.d/50-server.cnf"_s, "[mysqld]\nport = 3307\n");
    writeDiscoveryFile(places.debianMySQLData + u"/ibdata1"_s, "");
    writeDiscoveryFile(places.debianPostgres + u"/15/main/postgresql.conf"_s, "port = 5433\n");
    writeDiscoveryFile(places.debianPostgresData + u"/15/main/PG_VERSION"_s, "15\n");
    writeDiscoveryFile(places.debianPostgresReleases + u"/15/bin/postgres"_s, "", true);
    writeDiscoveryFile(places.homebrewPrefixes.front() + u"/opt/mysql@8.4/bin/mysqld"_s, "", true);
    writeDiscoveryFile(places.homebrewPrefixes.front() + u"/opt/mariadb/bin/mariadbd"_s, "", true);
    writeDiscoveryFile(places.homebrewPrefixes.front() + u"/var/postgresql@14/postgresql.conf"_s, "");
    writeDiscoveryFile(places.homebrewPrefixes.front() + u"/var/postgresql@16/postgresql.conf"_s,
                       "port = 5434\n");
    writeDiscoveryFile(places.homebrewPrefixes.front() + u"/var/postgres-old/postgresql.conf"_s, "");

    QStringList found;
    for (const ExternalDatabaseConnection &candidate : Discovery::configuredCandidates(places)) {
        found << summary(candidate) + u'|' +
                     (candidate.recoverySource ? candidate.recoverySource->dataDirectory : u"-"_s);
    }
    EXPECT_EQ(found, (QStringList{
                         u"Homebrew|Homebrew MySQL|127.0.0.1:3306|-|-|-"_s,
                         u"Homebrew|Homebrew PostgreSQL|127.0.0.1:5432|-|14|-"_s,
                         u"Homebrew|Homebrew PostgreSQL|127.0.0.1:5434|-|16|-"_s,
                         u"Local|Local MariaDB|127.0.0.1:3307|-|-|"_s + places.debianMySQLData,
                         u"Local|Local PostgreSQL|127.0.0.1:5433|-|15|"_s + places.debianPostgresData +
                             u"/15/main"_s,
                     }));
}

TEST(ExternalDatabaseDiscovery, ReadsTheOtherPHPToolsServicesList)
{
    QTemporaryDir home;
    const QString id = u"6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D02"_s;
    writeDiscoveryFile(home.filePath(u"Library/Application Support/Ruru/bin/mysql-8.0/bin/mysqld"_s), "",
                       true);
    writeDiscoveryFile(
        home.filePath(u"Library/Application Support/Ruru/config/services/"_s + id + u"/ibdata1"_s), "");
    const QByteArray list =
        QStringLiteral(
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
            "<dict><key>type</key><string>mysql</string><key>port</key><integer>3306</integer>"
            "<key>version</key><string>8.0</string><key>id</key><string>%1</string></dict>"
            "<dict><key>type</key><string>postgresql</string><key>port</key><real>5432.0</real>"
            "<key>name</key><string>Shop PG</string></dict>"
            "<dict><key>type</key><string>redis</string><key>port</key><integer>6379</integer></dict>"
            "<dict><key>type</key><string>mysql</string><key>port</key><true/></dict>"
            "</array></plist>")
            .arg(id)
            .toUtf8();
    const std::vector<ExternalDatabaseConnection> found =
        Discovery::ruruCandidates(list, home.path(), home.filePath(u"shared"_s));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(summary(found[0]), u"Ruru|Ruru MySQL|127.0.0.1:3306|-|8.0"_s);
    ASSERT_TRUE(found[0].recoverySource.has_value());
    EXPECT_TRUE(found[0].recoverySource->executable.endsWith(u"Ruru/bin/mysql-8.0/bin/mysqld"_s));
    EXPECT_EQ(summary(found[1]), u"Ruru|Shop PG|127.0.0.1:5432|-|-"_s);
    EXPECT_EQ(found[1].username, u"root"_s);
    EXPECT_TRUE(Discovery::ruruCandidates("not a list", home.path(), {}).empty());
}

TEST(ExternalDatabaseDiscovery, KeepsEachEndpointOnceInOwnerNameAndPortOrder)
{
    const auto make = [](QString owner, ServiceKind kind, QString host, int port,
                         std::optional<QString> socket = {}) {
        return ExternalDatabaseConnection::make(QUuid::createUuid(), owner + u' ' + title(kind), kind, host,
                                                port, socket, std::nullopt, std::nullopt, owner);
    };
    const std::vector<ExternalDatabaseConnection> all = {
        make(u"Local"_s, ServiceKind::mysql, u"127.0.0.1"_s, 3306),
        make(u"Docker"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, 3306),
        make(u"Homebrew"_s, ServiceKind::mysql, u"::1"_s, 3306),
        make(u"Homebrew"_s, ServiceKind::mysql, u"127.0.0.1"_s, 3308),
        make(u"Homebrew"_s, ServiceKind::mysql, u"127.0.0.1"_s, 3307),
        make(u"Local"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5432, u"/tmp"_s),
        make(u"Local"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5433, u"/tmp"_s),
        make(u"Local"_s, ServiceKind::postgresql, u"127.0.0.1"_s, 5434, u"/srv/kiv/run"_s),
        make(u"Local"_s, ServiceKind::mysql, u"127.0.0.1"_s, 3310),
    };
    QStringList kept;
    for (const ExternalDatabaseConnection &candidate : Discovery::unique(all, {3310}, {u"/srv/kiv"_s})) {
        kept << summary(candidate);
    }
    EXPECT_EQ(kept, (QStringList{u"Homebrew|Homebrew MySQL|::1:3306|-|-"_s,
                                 u"Homebrew|Homebrew MySQL|127.0.0.1:3307|-|-"_s,
                                 u"Homebrew|Homebrew MySQL|127.0.0.1:3308|-|-"_s,
                                 u"Local|Local MySQL|127.0.0.1:3306|-|-"_s,
                                 u"Local|Local PostgreSQL|127.0.0.1:5432|/tmp|-"_s,
                                 u"Local|Local PostgreSQL|127.0.0.1:5433|/tmp|-"_s}));
}

} // namespace
} // namespace kiv
