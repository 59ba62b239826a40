#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv::test {

/// Debian's PostgreSQL 15 set up the way KIV sets up its instances: the management role "kiv"
/// signs in on loopback without a password and is no superuser; the superuser "kiv_admin" signs
/// in over the instance's socket folder (a link to the server's own); every other role needs its
/// password (SCRAM) on loopback.
class ManagedStylePostgres
{
public:
    ManagedStylePostgres();
    ~ManagedStylePostgres();
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    /// A folder the server account may use, for a tablespace.
    QString spareFolder() const;

    /// Runs SQL as the superuser over the local socket; fails the test when the server refuses it.
    void run(const QString &sql, const QString &database = QStringLiteral("postgres")) const;
    /// The tuples-only output of a query, or an empty text after a failure.
    QString value(const QString &sql, const QString &database = QStringLiteral("postgres")) const;
    /// Whether `user` signs in with `password` over loopback TCP.
    bool signsIn(const QString &user, const QString &password, const QString &database) const;

    /// The instance record KIV would keep for this server.
    ServiceInstance instance() const { return m_instance; }
    /// The record of a PostgreSQL instance on `port` managed as "kiv".
    static ServiceInstance instanceAt(int port);

private:
    QStringList asServerUser(const QString &program, const QStringList &arguments) const;
    QString socketFolder() const;
    QTemporaryDir m_folder;
    int m_port = 0;
    ServiceInstance m_instance;
    QProcess m_server;
    bool m_ready = false;
};

/// Debian's PostgreSQL 15 programs as a verified runtime (not a signed package).
ExternalDatabaseClient::VerifiedRuntime debianPostgresRuntime(const QString &servicesRoot);
/// Debian's MariaDB programs as a verified runtime: `folder` receives links to the server and its
/// clients, so they lie side by side as in a package.
ExternalDatabaseClient::VerifiedRuntime debianMariaDBRuntime(const QString &folder,
                                                             const QString &servicesRoot);

/// A runtime of `kind` verified as a signed package under `servicesRoot`, whose package gained a
/// file afterwards. Its clients are scripts that leave "ran" in `servicesRoot` when started.
ExternalDatabaseClient::VerifiedRuntime changedPackageRuntime(ServiceKind kind, const QString &servicesRoot);

/// A MariaDB instance record for a server on `port` reached as root without a password.
ServiceInstance mariaDBInstance(int port);

} // namespace kiv::test
