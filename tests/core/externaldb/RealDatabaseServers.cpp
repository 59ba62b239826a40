#include "RealDatabaseServers.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

using namespace Qt::StringLiterals;

namespace {

const QString postgresPrograms = u"/usr/lib/postgresql/15/bin/"_s;
/// The name of a packaged test cluster: the only one registered in its server's folder.
const QString clusterName = u"kivtest"_s;

QString systemUserName()
{
    const passwd *account = ::getpwuid(::geteuid());
    return account != nullptr ? QString::fromLocal8Bit(account->pw_name) : u"root"_s;
}

bool portIsOpen(int port)
{
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

bool finish(QProcess &process, int milliseconds)
{
    if (!process.waitForFinished(milliseconds) || process.exitCode() != 0) {
        ADD_FAILURE() << process.program().toStdString() << ": "
                      << process.readAllStandardError().toStdString()
                      << process.readAllStandardOutput().toStdString();
        return false;
    }
    return true;
}

void stop(QProcess &server)
{
    if (server.state() == QProcess::NotRunning) {
        return;
    }
    server.terminate();
    if (!server.waitForFinished(20'000)) {
        server.kill();
        server.waitForFinished(5'000);
    }
}

} // namespace

QString awkwardPassword()
{
    return uR"(a'b"c:d\e)"_s;
}

RealMariaDB::RealMariaDB()
    : RealMariaDB(RealMariaDBSetup{})
{}

RealMariaDB::RealMariaDB(RealMariaDBSetup options)
    : m_stock(options.stock)
    , m_port(freeLoopbackPort())
{
    QStringList arguments{u"--no-defaults"_s, u"--datadir="_s + m_folder.filePath(u"data"_s),
                          // Its own temporary folder: a server's temporary table files are named by
                          // its process id, which a server in another process namespace may share,
                          // and in a shared /tmp one removes the other's.
                          u"--tmpdir="_s + m_folder.path()};
    if (m_stock) {
        arguments << u"--user="_s + systemUserName();
    } else {
        arguments << u"--user=root"_s << u"--auth-root-authentication-method=normal"_s << u"--skip-test-db"_s;
    }
    QProcess setup;
    setup.start(u"/usr/bin/mariadb-install-db"_s, arguments);
    if (!finish(setup, 120'000)) {
        return;
    }
    m_server.setWorkingDirectory(m_folder.path());
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start(u"/usr/sbin/mariadbd"_s,
                   {u"--no-defaults"_s, u"--user=root"_s, u"--datadir="_s + m_folder.filePath(u"data"_s),
                    u"--bind-address=127.0.0.1"_s, u"--port="_s + QString::number(m_port),
                    u"--socket="_s + m_folder.filePath(u"mysqld.sock"_s), u"--skip-log-bin"_s,
                    u"--tmpdir="_s + m_folder.path()});
    const int port = m_port;
    m_ready = m_server.waitForStarted(10'000) &&
              waitUntil([port] { return portIsOpen(port); }, std::chrono::seconds(60)) &&
              run(u"CREATE DATABASE shop; CREATE USER 'shop'@'%' IDENTIFIED BY 'a''b\"c:d\\\\e'; "
                  u"GRANT ALL ON shop.* TO 'shop'@'%';"_s);
}

RealMariaDB::~RealMariaDB()
{
    stop(m_server);
}

bool RealMariaDB::run(const QString &sql)
{
    QProcess client;
    const QStringList signIn = m_stock
                                   ? QStringList{u"--user="_s + systemUserName(),
                                                 u"--socket="_s + m_folder.filePath(u"mysqld.sock"_s)}
                                   : QStringList{u"--user=root"_s, u"--protocol=TCP"_s, u"--host=127.0.0.1"_s,
                                                 u"--port="_s + QString::number(m_port)};
    client.start(u"/usr/bin/mariadb"_s, QStringList{u"--no-defaults"_s} + signIn + QStringList{u"-e"_s, sql});
    return finish(client, 30'000);
}

RealPostgres::RealPostgres()
    : RealPostgres(RealPostgresSetup{})
{}

RealPostgres::RealPostgres(RealPostgresSetup options)
    : m_packaged(options.packaged)
    , m_superuser(!m_packaged        ? options.superuser
                  : ::geteuid() == 0 ? u"postgres"_s
                                     : systemUserName())
    , m_data(m_packaged || options.dataFolder.isEmpty() ? m_folder.filePath(u"data"_s) : options.dataFolder)
    , m_port(freeLoopbackPort())
{
    QFile::setPermissions(m_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther);
    const QString data = m_data;
    for (const QString &folder : {data, socketFolder()}) {
        QDir().mkpath(folder);
        if (::geteuid() == 0) {
            const passwd *account = ::getpwnam("postgres");
            if (account == nullptr ||
                ::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid) != 0) {
                ADD_FAILURE() << "the postgres account is missing";
                return;
            }
        }
    }
    if (m_packaged) {
        if (!createCluster()) {
            return;
        }
    } else {
        QProcess setup;
        const QStringList initdb =
            asServerUser(postgresPrograms + u"initdb"_s,
                         {u"-D"_s, data, u"-U"_s, m_superuser, u"--auth-local=trust"_s,
                          options.trustLoopback ? u"--auth-host=trust"_s : u"--auth-host=scram-sha-256"_s,
                          u"--no-locale"_s, u"-E"_s, u"UTF8"_s});
        setup.start(initdb.front(), initdb.mid(1));
        if (!finish(setup, 120'000)) {
            return;
        }
    }
    // A packaged cluster's port, socket folder and data folder are in its settings, which its
    // folder of settings holds, as Debian's own start of a cluster reads them.
    const QStringList server = asServerUser(
        postgresPrograms + u"postgres"_s,
        m_packaged ? QStringList{u"-D"_s, clusterFolder(), u"-c"_s, u"listen_addresses=127.0.0.1"_s}
                   : QStringList{u"-D"_s, data, u"-p"_s, QString::number(m_port), u"-k"_s, socketFolder(),
                                 u"-c"_s, u"listen_addresses=127.0.0.1"_s});
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start(server.front(), server.mid(1));
    // An open port is not enough: the server refuses sign-ins while it is still starting up.
    const QString socket = socketFolder();
    const int port = m_port;
    const auto accepting = [socket, port] {
        QProcess probe;
        probe.start(postgresPrograms + u"pg_isready"_s, {u"-h"_s, socket, u"-p"_s, QString::number(port)});
        return probe.waitForFinished(10'000) && probe.exitCode() == 0;
    };
    m_ready = m_server.waitForStarted(10'000) && waitUntil(accepting, std::chrono::seconds(60)) &&
              (!options.shopAccount || (run(u"CREATE ROLE shop LOGIN PASSWORD 'a''b\"c:d\\e'"_s) &&
                                        run(u"CREATE DATABASE shop OWNER shop"_s)));
}

RealPostgres::~RealPostgres()
{
    stop();
    if (m_packaged && QFileInfo::exists(clusterFolder())) {
        QProcess dropping;
        dropping.setProcessEnvironment(clusterEnvironment());
        dropping.start(u"/usr/bin/pg_dropcluster"_s, {u"15"_s, clusterName});
        finish(dropping, 60'000);
    }
}

QString RealPostgres::clusterFolder() const
{
    return m_folder.filePath(u"etc/15/"_s + clusterName);
}

QProcessEnvironment RealPostgres::clusterEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Registered here rather than beside the machine's own clusters; with this set, the cluster
    // tools also leave the system's service manager alone.
    environment.insert(u"PG_CLUSTER_CONF_ROOT"_s, m_folder.filePath(u"etc"_s));
    // A cluster takes its locale from the environment: the same one on every machine.
    environment.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
    return environment;
}

bool RealPostgres::createCluster()
{
    QStringList arguments;
    if (::geteuid() == 0) {
        arguments << u"--user=postgres"_s;
    }
    arguments << u"--datadir="_s + m_data << u"--socketdir="_s + socketFolder()
              << u"--logfile="_s + m_folder.filePath(u"server.log"_s)
              << u"--port="_s + QString::number(m_port)
              // Debian's own place for it is shared by every cluster of the machine.
              << u"-o"_s << u"external_pid_file="_s + socketFolder() + u"/server.pid"_s << u"15"_s
              << clusterName;
    QProcess creating;
    creating.setProcessEnvironment(clusterEnvironment());
    creating.start(u"/usr/bin/pg_createcluster"_s, arguments);
    return finish(creating, 120'000);
}

QString RealPostgres::authenticationFile() const
{
    return (m_packaged ? clusterFolder() : m_data) + u"/pg_hba.conf"_s;
}

QStringList RealPostgres::asServerUser(const QString &program, const QStringList &arguments) const
{
    if (::geteuid() != 0) {
        return QStringList{program} + arguments;
    }
    // setpriv replaces itself with the program, so the server is the process the test stops.
    return QStringList{u"/usr/bin/setpriv"_s, u"--reuid=postgres"_s, u"--regid=postgres"_s,
                       u"--init-groups"_s, program} +
           arguments;
}

void RealPostgres::stop()
{
    kiv::test::stop(m_server);
}

bool RealPostgres::run(const QString &sql)
{
    return run(sql, u"postgres"_s);
}

bool RealPostgres::run(const QString &sql, const QString &database)
{
    QProcess client;
    const QStringList command =
        asServerUser(postgresPrograms + u"psql"_s,
                     {u"-h"_s, socketFolder(), u"-p"_s, QString::number(m_port), u"-U"_s, m_superuser,
                      u"-d"_s, database, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql});
    client.start(command.front(), command.mid(1));
    return finish(client, 30'000);
}

ManagedSocketLink::ManagedSocketLink(const ServiceInstance &instance, const QString &socketFolder)
    : m_link(QFile::encodeName(ServiceLaunch::socketDirectory(instance)))
{
    if (::symlink(QFile::encodeName(socketFolder).constData(), m_link.constData()) != 0) {
        ADD_FAILURE() << "the socket folder link could not be made: " << m_link.toStdString();
    }
}

ManagedSocketLink::~ManagedSocketLink()
{
    ::unlink(m_link.constData());
}

} // namespace kiv::test
