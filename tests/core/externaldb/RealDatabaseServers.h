#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "core/services/instances/ServiceInstance.h"

namespace kiv::test {

/// The password of the test account on both servers: every character a credential file,
/// a shell or a connection string could misread.
QString awkwardPassword();

/// How a test MariaDB is initialised.
struct RealMariaDBSetup
{
    /// As a bare `mariadb-install-db` makes it: the test database with the PUBLIC role's
    /// privileges and anonymous accounts, and a root that signs in only as the system's root
    /// (or the test's own system account) through the socket. Otherwise root signs in anywhere
    /// without a password and there is no test database.
    bool stock = false;
};

/// Debian's MariaDB server started outside KIV on a loopback port of the test's choosing, with
/// its data in a temporary folder (also its working folder) and an account "shop" that has the
/// awkward password.
class RealMariaDB
{
public:
    RealMariaDB();
    explicit RealMariaDB(RealMariaDBSetup setup);
    ~RealMariaDB();
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    QString folder() const { return m_folder.path(); }
    /// Runs SQL as the server's password-less root, outside everything under test; false (with a
    /// test failure) when it fails.
    bool run(const QString &sql);

private:
    QTemporaryDir m_folder;
    bool m_stock = false;
    int m_port = 0;
    QProcess m_server;
    bool m_ready = false;
};

/// How a test PostgreSQL is initialised: by default as another tool's server would be.
struct RealPostgresSetup
{
    QString superuser = QStringLiteral("postgres");
    /// Sign-ins over loopback need no password, as a managed instance allows its management role.
    bool trustLoopback = false;
    /// The login role "shop" with the awkward password, owning a database "shop".
    bool shopAccount = true;
    /// Where the data lives; a folder of the server's own when empty.
    QString dataFolder;
    /// Made as Debian's package makes a cluster, by `pg_createcluster`: its settings and
    /// authentication rules in a folder of their own outside the data, peer sign-in on the socket
    /// and passwords over loopback, and the system's postgres account as its superuser (the
    /// test's own account when the tests do not run as root). The cluster is registered under
    /// the server's own temporary folder only, and dropped with `pg_dropcluster` at the end.
    /// `superuser`, `trustLoopback` and `dataFolder` do not apply.
    bool packaged = false;
};

/// Debian's PostgreSQL 15 started the same way, as the system's postgres account when the tests
/// run as root, with a login role "shop" that has the awkward password.
class RealPostgres
{
public:
    RealPostgres();
    explicit RealPostgres(RealPostgresSetup setup);
    ~RealPostgres();
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    QString socketFolder() const { return m_folder.filePath(QStringLiteral("socket")); }
    /// Runs SQL as the server's superuser; false (with a test failure) when it fails.
    bool run(const QString &sql);
    /// Runs SQL as the superuser in `database`.
    bool run(const QString &sql, const QString &database);
    /// Stops the server as its app would when it quits.
    void stop();
    QString dataFolder() const { return m_data; }
    /// The authentication rules the server reads.
    QString authenticationFile() const;

private:
    QStringList asServerUser(const QString &program, const QStringList &arguments) const;
    QString clusterFolder() const;
    QProcessEnvironment clusterEnvironment() const;
    bool createCluster();
    QTemporaryDir m_folder;
    bool m_packaged = false;
    QString m_superuser;
    QString m_data;
    int m_port = 0;
    QProcess m_server;
    bool m_ready = false;
};

/// A managed instance's socket folder (ServiceLaunch::socketDirectory) as a link to a test
/// server's own, where KIV reaches the instance's superuser; removed at the end.
class ManagedSocketLink
{
public:
    ManagedSocketLink(const ServiceInstance &instance, const QString &socketFolder);
    ~ManagedSocketLink();
    ManagedSocketLink(const ManagedSocketLink &) = delete;
    ManagedSocketLink &operator=(const ManagedSocketLink &) = delete;

private:
    QByteArray m_link;
};

} // namespace kiv::test
