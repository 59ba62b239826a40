#include "MigrationTestServers.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

#include <gtest/gtest.h>

#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

using namespace Qt::StringLiterals;

namespace {

const QString postgresPrograms = u"/usr/lib/postgresql/15/bin/"_s;

bool finished(QProcess &process, int milliseconds = 120'000)
{
    if (!process.waitForFinished(milliseconds) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return false;
    }
    return true;
}

bool giveToServerAccount(const QString &folder)
{
    if (::geteuid() != 0) {
        return true;
    }
    const passwd *account = ::getpwnam("postgres");
    return account != nullptr &&
           ::chown(QFile::encodeName(folder).constData(), account->pw_uid, account->pw_gid) == 0;
}

} // namespace

ManagedStylePostgres::ManagedStylePostgres()
    : m_port(freeLoopbackPort())
    , m_instance(instanceAt(m_port))
{
    QFile::setPermissions(m_folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther);
    const QString data = m_folder.filePath(u"data"_s);
    for (const QString &folder : {data, socketFolder(), spareFolder()}) {
        QDir().mkpath(folder);
        if (!giveToServerAccount(folder)) {
            ADD_FAILURE() << "the postgres account is missing";
            return;
        }
    }
    QProcess setup;
    const QStringList initdb = asServerUser(
        postgresPrograms + u"initdb"_s,
        {u"-D"_s, data, u"-U"_s, PostgresRoles::superuser(managedUsernameKiv), u"--auth-local=trust"_s,
         u"--auth-host=scram-sha-256"_s, u"--no-locale"_s, u"-E"_s, u"UTF8"_s});
    setup.start(initdb.front(), initdb.mid(1));
    if (!finished(setup)) {
        ADD_FAILURE() << "initdb: " << setup.readAllStandardError().toStdString();
        return;
    }
    QFile rules(data + u"/pg_hba.conf"_s);
    if (!rules.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        rules.write("local all all trust\nhost all kiv 127.0.0.1/32 trust\n"
                    "host all all 127.0.0.1/32 scram-sha-256\n") < 0) {
        ADD_FAILURE() << "pg_hba.conf could not be written";
        return;
    }
    rules.close();
    const QStringList server = asServerUser(postgresPrograms + u"postgres"_s,
                                            {u"-D"_s, data, u"-p"_s, QString::number(m_port), u"-k"_s,
                                             socketFolder(), u"-c"_s, u"listen_addresses=127.0.0.1"_s});
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start(server.front(), server.mid(1));
    const QString socket = socketFolder();
    const int port = m_port;
    m_ready = m_server.waitForStarted(10'000) &&
              waitUntil(
                  [socket, port] {
                      QProcess probe;
                      probe.start(postgresPrograms + u"pg_isready"_s,
                                  {u"-h"_s, socket, u"-p"_s, QString::number(port)});
                      return probe.waitForFinished(10'000) && probe.exitCode() == 0;
                  },
                  std::chrono::seconds(60));
    // KIV reaches the superuser in the instance's socket folder, which the server account may not
    // pass into: a link there leads to the server's own.
    const QByteArray link = QFile::encodeName(ServiceLaunch::socketDirectory(m_instance));
    if (m_ready && ::symlink(QFile::encodeName(socket).constData(), link.constData()) != 0) {
        ADD_FAILURE() << "the socket folder link could not be made: " << link.toStdString();
        m_ready = false;
    }
    if (m_ready) {
        run(u"CREATE ROLE kiv LOGIN CREATEDB"_s);
    }
}

ManagedStylePostgres::~ManagedStylePostgres()
{
    ::unlink(QFile::encodeName(ServiceLaunch::socketDirectory(m_instance)).constData());
    if (m_server.state() == QProcess::NotRunning) {
        return;
    }
    m_server.terminate();
    if (!m_server.waitForFinished(20'000)) {
        m_server.kill();
        m_server.waitForFinished(5'000);
    }
}

QString ManagedStylePostgres::socketFolder() const
{
    return m_folder.filePath(u"socket"_s);
}

QString ManagedStylePostgres::spareFolder() const
{
    return m_folder.filePath(u"spare"_s);
}

QStringList ManagedStylePostgres::asServerUser(const QString &program, const QStringList &arguments) const
{
    if (::geteuid() != 0) {
        return QStringList{program} + arguments;
    }
    return QStringList{u"/usr/bin/setpriv"_s, u"--reuid=postgres"_s, u"--regid=postgres"_s,
                       u"--init-groups"_s, program} +
           arguments;
}

QString ManagedStylePostgres::value(const QString &sql, const QString &database) const
{
    QProcess client;
    client.start(postgresPrograms + u"psql"_s,
                 {u"-X"_s, u"-h"_s, socketFolder(), u"-p"_s, QString::number(m_port), u"-U"_s, u"kiv_admin"_s,
                  u"-d"_s, database, u"-t"_s, u"-A"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql});
    if (!finished(client, 30'000)) {
        return {};
    }
    return QString::fromUtf8(client.readAllStandardOutput()).trimmed();
}

void ManagedStylePostgres::run(const QString &sql, const QString &database) const
{
    QProcess client;
    client.start(postgresPrograms + u"psql"_s,
                 {u"-X"_s, u"-h"_s, socketFolder(), u"-p"_s, QString::number(m_port), u"-U"_s, u"kiv_admin"_s,
                  u"-d"_s, database, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql});
    if (!finished(client, 30'000)) {
        ADD_FAILURE() << sql.toStdString() << ": " << client.readAllStandardError().toStdString();
    }
}

bool ManagedStylePostgres::signsIn(const QString &user, const QString &password,
                                   const QString &database) const
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGPASSWORD"_s, password);
    client.setProcessEnvironment(environment);
    client.start(postgresPrograms + u"psql"_s,
                 {u"-X"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(m_port), u"-U"_s, user, u"-d"_s,
                  database, u"-c"_s, u"SELECT 1"_s});
    return finished(client, 30'000);
}

ServiceInstance ManagedStylePostgres::instanceAt(int port)
{
    return ServiceInstance::make(QUuid::createUuid(), u"Postgres"_s, ServiceKind::postgresql, port, u"15"_s,
                                 false, false, QDateTime::currentDateTimeUtc(), managedUsernameKiv, false);
}

ExternalDatabaseClient::VerifiedRuntime debianPostgresRuntime(const QString &servicesRoot)
{
    ExternalDatabaseClient::VerifiedRuntime runtime{.kind = ServiceKind::postgresql,
                                                    .executable = postgresPrograms + u"postgres"_s,
                                                    .servicesRoot = servicesRoot};
    for (const QString &tool : {u"psql"_s, u"pg_dump"_s, u"pg_restore"_s}) {
        runtime.clients.emplace(tool, postgresPrograms + tool);
    }
    return runtime;
}

ExternalDatabaseClient::VerifiedRuntime debianMariaDBRuntime(const QString &folder,
                                                             const QString &servicesRoot)
{
    QFile::link(u"/usr/sbin/mariadbd"_s, folder + u"/mariadbd"_s);
    ExternalDatabaseClient::VerifiedRuntime runtime{
        .kind = ServiceKind::mariaDB, .executable = folder + u"/mariadbd"_s, .servicesRoot = servicesRoot};
    for (const QString &tool : {u"mariadb"_s, u"mariadb-dump"_s}) {
        QFile::link(u"/usr/bin/"_s + tool, folder + u'/' + tool);
        runtime.clients.emplace(tool, folder + u'/' + tool);
    }
    return runtime;
}

ExternalDatabaseClient::VerifiedRuntime changedPackageRuntime(ServiceKind kind, const QString &servicesRoot)
{
    const QString payload = servicesRoot + u"/tools/service-runtimes/engine/payload"_s;
    writeFile(servicesRoot + u"/tools/service-runtimes/engine/signed-receipt.json"_s, "{}", 0600);
    const QByteArray client = "#!/bin/sh\ntouch " + QFile::encodeName(servicesRoot) + "/ran\n";
    ExternalDatabaseClient::VerifiedRuntime runtime{
        .kind = kind, .executable = payload + u"/bin/server"_s, .servicesRoot = servicesRoot};
    for (const QString &tool : ExternalDatabaseClient::supportedTools(kind)) {
        writeFile(payload + u"/bin/"_s + tool, client, 0755);
        runtime.clients.emplace(tool, payload + u"/bin/"_s + tool);
    }
    runtime.package = PrebuiltServiceDownload::InstalledRuntime{.root = payload};
    runtime.fingerprint = ServicePackageExecutionIdentity::snapshot(*runtime.package, servicesRoot);
    writeFile(payload + u"/bin/added"_s, "", 0644);
    return runtime;
}

ServiceInstance mariaDBInstance(int port)
{
    return ServiceInstance::make(QUuid::createUuid(), u"MariaDB"_s, ServiceKind::mariaDB, port, u"Default"_s,
                                 false, false, QDateTime::currentDateTimeUtc(), managedUsernameKiv, false);
}

} // namespace kiv::test
