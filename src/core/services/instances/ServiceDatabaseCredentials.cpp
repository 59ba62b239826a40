#include "core/services/instances/ServiceDatabaseCredentials.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServicePrivateFile.h"

namespace kiv::ServiceDatabaseCredentials {

namespace {

const QString jsonName = QStringLiteral("mysql-client.json");
const QString optionName = QStringLiteral("mysql-client.cnf");
const QString markerName = QStringLiteral(".mysql-management-enabled");
const QString userAccountName = QStringLiteral("mysql-user.json");
/// MariaDB's longest user name.
constexpr qsizetype longestUserName = 128;
const QString unavailable = QStringLiteral(
    "KIV’s private database credentials are unavailable. Restore the service’s credential file "
    "before connecting. Existing application accounts are unchanged.");
constexpr qint64 largestCredentials = 4'095;

bool isMySQLFamily(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
}

QByteArray optionFile(const Credentials &credentials)
{
    return "[client]\nuser=" + credentials.username.toUtf8() + "\npassword=" + credentials.password.toUtf8() +
           '\n';
}

/// Opens `name` under `directory` without following a link at any level.
FileDescriptor openBeneath(int directory, const QByteArray &name, int flags)
{
    return FileDescriptor(::openat(directory, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC));
}

/// The owner-only record `name` of the instance folder, read without following a link at any
/// level. Throws KIVError(`unavailable`) for anything else.
nlohmann::json readPrivateRecord(const QString &folder, const QString &name)
{
    const QString services = folder.section(u'/', 0, -2);
    const FileDescriptor parent(
        ::open(QFile::encodeName(services).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.isOpen()) {
        throw KIVError(unavailable);
    }
    const FileDescriptor instance =
        openBeneath(parent.get(), QFile::encodeName(folder.section(u'/', -1)), O_RDONLY | O_DIRECTORY);
    if (!instance.isOpen()) {
        throw KIVError(unavailable);
    }
    const FileDescriptor file = openBeneath(instance.get(), QFile::encodeName(name), O_RDONLY | O_NONBLOCK);
    struct stat status = {};
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0 || status.st_nlink != 1 ||
        status.st_size < 1 || status.st_size > largestCredentials) {
        throw KIVError(unavailable);
    }
    try {
        const QByteArray bytes = file.readUpTo(largestCredentials + 1, folder + u'/' + name, status.st_size);
        if (bytes.size() != status.st_size) {
            throw KIVError(unavailable);
        }
        return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const std::exception &) {
        throw KIVError(unavailable);
    }
}

Credentials readVerified(const QString &folder)
{
    const nlohmann::json json = readPrivateRecord(folder, jsonName);
    try {
        Credentials credentials{json.at("username").get<QString>(), json.at("password").get<QString>()};
        if (!isValid(credentials)) {
            throw KIVError(unavailable);
        }
        return credentials;
    } catch (const std::exception &) {
        throw KIVError(unavailable);
    }
}

/// The private account's files: owner-only, and refused when something else took their place.
void writeCredentialFile(const QString &path, QByteArrayView bytes)
{
    ServicePrivateFile::write(
        path, bytes,
        QStringLiteral("This service’s private database credentials were replaced by a link "
                       "or another file. KIV left them untouched."),
        QStringLiteral("This service’s private database credentials changed while they were "
                       "being saved. Try again."));
}

} // namespace

bool isValid(const Credentials &credentials)
{
    static const QRegularExpression user(QStringLiteral("^kiv_import_[a-zA-Z0-9_]{1,20}$"));
    static const QRegularExpression password(QStringLiteral("^[a-fA-F0-9]{64}$"));
    // $ in a pattern also matches before a final line break; the whole value must match.
    return !credentials.username.endsWith(u'\n') && !credentials.password.endsWith(u'\n') &&
           user.match(credentials.username).hasMatch() && password.match(credentials.password).hasMatch();
}

bool hasManagedMySQL(const ServiceInstance &instance, const DataRoot &root)
{
    if (instance.usesPrivateDatabaseCredentials) {
        return true;
    }
    const QString folder = root.serviceFolder(instance.id);
    try {
        ServiceDataSafety::validateManagedDirectories(folder);
    } catch (const std::exception &) {
        return true;
    }
    for (const QString &name : {jsonName, optionName, markerName}) {
        if (entryExists(folder + u'/' + name)) {
            return true;
        }
    }
    return false;
}

Credentials readMySQL(const ServiceInstance &instance, const DataRoot &root)
{
    if (!hasManagedMySQL(instance, root)) {
        return Credentials{QStringLiteral("root"), QString()};
    }
    const QString folder = root.serviceFolder(instance.id);
    ServiceDataSafety::validateManagedDirectories(folder);
    return readVerified(folder);
}

QStringList mysqlArguments(const ServiceInstance &instance, const DataRoot &root)
{
    const Credentials credentials = readMySQL(instance, root);
    QStringList arguments;
    if (credentials.username == u"root") {
        arguments = {QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
                     QStringLiteral("--skip-password")};
    } else {
        const QString options = root.serviceFolder(instance.id) + u'/' + optionName;
        writeCredentialFile(options, optionFile(credentials));
        arguments = {QStringLiteral("--defaults-file=") + options};
    }
    arguments << QStringLiteral("--protocol=TCP") << QStringLiteral("--host=127.0.0.1")
              << QStringLiteral("--port=") + QString::number(instance.port);
    return arguments;
}

void installMySQL(const QString &username, const QString &password, const ServiceInstance &instance,
                  const DataRoot &root)
{
    if (!isMySQLFamily(instance.kind)) {
        throw KIVError(QStringLiteral("This service does not use MySQL credentials."));
    }
    const Credentials credentials{username, password};
    if (!isValid(credentials)) {
        throw KIVError(QStringLiteral("The private database account could not be validated."));
    }
    const QString folder = root.serviceFolder(instance.id);
    ServiceDataSafety::validateManagedDirectories(folder);
    KIVPaths::ensureDirectory(folder);
    ServiceDataSafety::validateManagedDirectories(folder);
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw KIVError(QStringLiteral("The service credential directory is invalid."));
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    nlohmann::ordered_json record;
    record["username"] = username.toStdString();
    record["password"] = password.toStdString();
    writeCredentialFile(folder + u'/' + markerName, "1\n");
    writeCredentialFile(folder + u'/' + jsonName, QByteArray::fromStdString(record.dump()));
    writeCredentialFile(folder + u'/' + optionName, optionFile(credentials));
}

namespace {

bool isShowableUserName(const QString &username)
{
    return !username.isEmpty() && username.size() <= longestUserName &&
           std::none_of(username.begin(), username.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

void rememberUserAccount(const QString &username, const ServiceInstance &instance, const DataRoot &root)
{
    if (!isMySQLFamily(instance.kind) || !isShowableUserName(username)) {
        return; // the address keeps the account it has
    }
    const QString folder = root.serviceFolder(instance.id);
    ServiceDataSafety::validateManagedDirectories(folder);
    nlohmann::ordered_json record;
    record["username"] = username.toStdString();
    writeCredentialFile(folder + u'/' + userAccountName, QByteArray::fromStdString(record.dump()));
}

std::optional<QString> userAccount(const ServiceInstance &instance, const DataRoot &root)
{
    const QString folder = root.serviceFolder(instance.id);
    if (!isMySQLFamily(instance.kind) || !entryExists(folder + u'/' + userAccountName)) {
        return std::nullopt;
    }
    try {
        ServiceDataSafety::validateManagedDirectories(folder);
        const QString username = readPrivateRecord(folder, userAccountName).at("username").get<QString>();
        return isShowableUserName(username) ? std::optional(username) : std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void copyMySQL(const ServiceInstance &source, const ServiceInstance &destination, const DataRoot &root)
{
    if (!isMySQLFamily(source.kind) || !hasManagedMySQL(source, root)) {
        return;
    }
    const Credentials credentials = readMySQL(source, root);
    installMySQL(credentials.username, credentials.password, destination, root);
}

} // namespace kiv::ServiceDatabaseCredentials
