#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The private management account of a MySQL or MariaDB instance: a database user only KIV knows,
/// kept in owner-only files of the instance folder. Without one, the tools sign in as root with
/// no password. An instance whose account files exist but cannot be trusted is never reached as
/// root instead: every login then fails with a message.
namespace ServiceDatabaseCredentials {

struct Credentials
{
    QString username;
    QString password;

    friend bool operator==(const Credentials &, const Credentials &) = default;
};

/// "kiv_import_" and 1-20 letters, digits or underscores; 64 hexadecimal digits.
bool isValid(const Credentials &credentials);

/// Whether the instance must be reached through its private account.
bool hasManagedMySQL(const ServiceInstance &instance, const DataRoot &root);
/// The account to sign in with. Throws KIVError when the account is required but its file is
/// missing, a link, not owner-only, hard-linked, of the wrong size or invalid.
Credentials readMySQL(const ServiceInstance &instance, const DataRoot &root);
/// The login arguments first ("--defaults-file=" must stay first), then the TCP connection to the
/// instance. The password never appears on a command line.
QStringList mysqlArguments(const ServiceInstance &instance, const DataRoot &root);
/// Stores an account made inside the database for this instance.
void installMySQL(const QString &username, const QString &password, const ServiceInstance &instance,
                  const DataRoot &root);
/// Keeps the account the user signs in with, an imported server's own account that came along
/// with its data, so the service's address shows it instead of the private one.
void rememberUserAccount(const QString &username, const ServiceInstance &instance, const DataRoot &root);
/// The account `rememberUserAccount` kept; none when there is none or it cannot be trusted.
std::optional<QString> userAccount(const ServiceInstance &instance, const DataRoot &root);
/// Gives a clone the private account of its MySQL-family source; nothing for other sources.
void copyMySQL(const ServiceInstance &source, const ServiceInstance &destination, const DataRoot &root);

} // namespace ServiceDatabaseCredentials
} // namespace kiv
