#include "core/services/processes/ServiceLaunchConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceInstanceFolder.h"

namespace kiv::ServiceLaunch {

using namespace Qt::StringLiterals;

namespace {

QString loopback(int port)
{
    return u"127.0.0.1:"_s + QString::number(port);
}

} // namespace

QString socketDirectory(const ServiceInstance &instance)
{
    return KIVPaths::sessionTemporary() + u'/' + instance.managedUsername + u'-' +
           StoredJson::uuid(instance.id).left(8);
}

bool usesSocketDirectory(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB || kind == ServiceKind::postgresql;
}

EnvironmentMap engineEnvironment(const ServiceInstance &instance, const QString &dataFolder,
                                 const EnvironmentMap &own)
{
    EnvironmentMap environment = {
        {u"PATH"_s, u"/usr/local/bin:/usr/bin:/bin"_s},
        {u"LANG"_s, u"C.UTF-8"_s},
        {u"LC_ALL"_s, u"C.UTF-8"_s},
        {u"HOME"_s, KIVPaths::home()},
        {u"TMPDIR"_s, usesSocketDirectory(instance.kind) ? socketDirectory(instance) : dataFolder}};
    for (const auto &[name, value] : own) {
        environment[name] = value;
    }
    return environment;
}

void ensureSocketDirectory(const QString &folder)
{
    KIVPaths::ensureDirectory(folder);
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0) {
        throwSystemError(errno, folder);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        throw KIVError(QStringLiteral("The service socket folder %1 is not a private folder of this user. "
                                      "Remove it, then start the service again.")
                           .arg(folder));
    }
}

void removeSocketDirectoryIfEmpty(const ServiceInstance &instance)
{
    // rmdir refuses a folder that still holds anything; that and every other refusal leave it.
    ::rmdir(QFile::encodeName(socketDirectory(instance)).constData());
}

QString emptyPasswordFile()
{
    const QString folder = KIVPaths::sessionTemporary() + u"/kiv-"_s + QString::number(::geteuid());
    KIVPaths::ensureDirectory(folder);
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0) {
        throwSystemError(errno, folder);
    }
    const QString refused =
        u"The folder %1 is not a private folder of this user. Remove it, then try again."_s;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        throw KIVError(refused.arg(folder));
    }
    const QString path = folder + u"/empty-password-file"_s;
    const FileDescriptor file(::open(QFile::encodeName(path).constData(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw KIVError(refused.arg(folder));
    }
    if ((status.st_size != 0 && ::ftruncate(file.get(), 0) != 0) ||
        ((status.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0)) {
        throwSystemError(errno, path);
    }
    return path;
}

ServiceLaunchConfiguration configuration(const DataRoot &root, const ServiceInstance &instance,
                                         const QString &secret)
{
    const QString folder = ServiceInstanceFolder::directory(root, instance);
    const QString data = folder + u"/data"_s;
    const QString configurationFile = ServiceInstanceFolder::configurationPath(root, instance);
    const QString port = QString::number(instance.port);
    const int second = instance.secondaryPort.value_or(instance.port);
    const QString certificates = folder + u"/certificates"_s;

    ServiceLaunchConfiguration launch;
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        launch.arguments = {
            u"--defaults-file="_s + configurationFile, u"--datadir="_s + data, u"--bind-address=127.0.0.1"_s,
            u"--port="_s + port, u"--socket="_s + socketDirectory(instance) + u"/mysql.sock"_s,
            // Temporary tables stay in the instance's private folder, apart from
            // other programs' and other instances' files in the shared /tmp.
            u"--tmpdir="_s + socketDirectory(instance), u"--pid-file="_s + folder + u"/server.pid"_s};
        if (instance.kind == ServiceKind::mysql) {
            launch.arguments << u"--mysqlx=0"_s;
        } else {
            // The server reads and writes files for a statement only in its own private folder,
            // never anywhere its account may write.
            launch.arguments << u"--secure-file-priv="_s + socketDirectory(instance);
        }
        break;
    case ServiceKind::postgresql:
        launch.arguments = {u"-D"_s, data,
                            u"-h"_s, u"127.0.0.1"_s,
                            u"-p"_s, port,
                            u"-k"_s, socketDirectory(instance),
                            u"-c"_s, u"config_file="_s + configurationFile};
        break;
    case ServiceKind::mongodb:
        launch.arguments = {u"--config"_s,      configurationFile, u"--dbpath"_s, data,
                            u"--bind_ip"_s,     u"127.0.0.1"_s,    u"--port"_s,   port,
                            u"--nounixsocket"_s};
        break;
    case ServiceKind::redis:
    case ServiceKind::valkey:
        // An empty log file name makes the server write its log to standard output.
        launch.arguments = {
            configurationFile, u"--bind"_s,    u"127.0.0.1"_s,   u"--port"_s, port,
            u"--dir"_s,        data,           u"--daemonize"_s, u"no"_s,     u"--protected-mode"_s,
            u"yes"_s,          u"--logfile"_s, QString()};
        break;
    case ServiceKind::memcached:
        launch.arguments = {u"-l"_s, u"127.0.0.1"_s, u"-p"_s, port, u"-U"_s, u"0"_s, u"-m"_s, u"64"_s};
        break;
    case ServiceKind::meilisearch:
        launch.arguments = {u"--config-file-path"_s, configurationFile, u"--http-addr"_s,
                            loopback(instance.port), u"--db-path"_s,    data,
                            u"--no-analytics"_s};
        launch.environment[u"MEILI_MASTER_KEY"_s] = secret;
        break;
    case ServiceKind::typesense:
        launch.arguments = {
            u"--config="_s + configurationFile, u"--data-dir="_s + data,
            u"--api-address=127.0.0.1"_s,       u"--api-port="_s + port,
            u"--peering-address=127.0.0.1"_s,   u"--peering-port="_s + QString::number(second)};
        launch.environment[u"TYPESENSE_API_KEY"_s] = secret;
        break;
    case ServiceKind::mailpit:
        launch.arguments = {u"--listen"_s,    loopback(instance.port),     u"--smtp"_s,
                            loopback(second), u"--smtp-auth-accept-any"_s, u"--smtp-auth-allow-insecure"_s,
                            u"--database"_s,  data + u"/mail.db"_s};
        break;
    case ServiceKind::minio:
        // A folder that is never created, so that with HTTPS off the server finds no certificate.
        launch.arguments = {u"server"_s,
                            data,
                            u"--address"_s,
                            loopback(instance.port),
                            u"--console-address"_s,
                            loopback(second),
                            u"--certs-dir"_s,
                            instance.tlsEnabled ? certificates : folder + u"/no-certificates"_s};
        launch.environment[u"MINIO_ROOT_USER"_s] = instance.managedUsername;
        launch.environment[u"MINIO_ROOT_PASSWORD"_s] = secret;
        break;
    case ServiceKind::rustfs:
        // Relative: the server runs in the instance folder.
        launch.arguments = {u"server"_s,
                            u"--address"_s,
                            loopback(instance.port),
                            u"--console-enable"_s,
                            u"--console-address"_s,
                            loopback(second),
                            u"data"_s};
        launch.environment[u"RUSTFS_ACCESS_KEY"_s] = instance.managedUsername;
        launch.environment[u"RUSTFS_SECRET_KEY"_s] = secret;
        launch.environment[u"RUSTFS_TLS_PATH"_s] = instance.tlsEnabled ? certificates : QString();
        break;
    }
    return launch;
}

} // namespace kiv::ServiceLaunch
