#include "core/services/registry/ServiceManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString password = QString(64, u'd');

/// Debian's MariaDB server on a loopback port of the test's choosing, with its data in a
/// temporary folder; stopped at the end.
class MariaDBServer
{
public:
    explicit MariaDBServer(int port)
        : m_port(port)
    {
        QProcess setup;
        setup.start(u"/usr/bin/mariadb-install-db"_s,
                    {u"--no-defaults"_s, u"--user=root"_s, u"--datadir="_s + m_folder.filePath(u"data"_s),
                     u"--auth-root-authentication-method=normal"_s, u"--skip-test-db"_s,
                     // Its own temporary folder: a starting server removes every temporary table
                     // file of the folder it is given, another test's server's too.
                     u"--tmpdir="_s + m_folder.path()});
        if (!setup.waitForFinished(120'000) || setup.exitCode() != 0) {
            ADD_FAILURE() << setup.readAllStandardError().toStdString();
            return;
        }
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(u"/usr/sbin/mariadbd"_s,
                       {u"--no-defaults"_s, u"--user=root"_s, u"--datadir="_s + m_folder.filePath(u"data"_s),
                        u"--bind-address=127.0.0.1"_s, u"--port="_s + QString::number(port),
                        u"--socket="_s + m_folder.filePath(u"mysqld.sock"_s), u"--skip-log-bin"_s,
                        u"--tmpdir="_s + m_folder.path()});
        m_ready =
            m_server.waitForStarted(10'000) &&
            test::waitUntil([port] { return ServiceManager::portIsOpen(port); }, std::chrono::seconds(60));
    }
    ~MariaDBServer()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(20'000)) {
            m_server.kill();
            m_server.waitForFinished(5'000);
        }
    }
    bool isReady() const { return m_ready; }
    /// Runs SQL as root over TCP.
    bool run(const QString &sql)
    {
        QProcess client;
        client.start(u"/usr/bin/mariadb"_s,
                     {u"--no-defaults"_s, u"--user=root"_s, u"--protocol=TCP"_s, u"--host=127.0.0.1"_s,
                      u"--port="_s + QString::number(m_port), u"-e"_s, sql});
        return client.waitForFinished(30'000) && client.exitCode() == 0;
    }

private:
    QTemporaryDir m_folder;
    int m_port;
    QProcess m_server;
    bool m_ready = false;
};

TEST(ServiceClientLauncher, SignsInToARealMariaDBWithThePrivateAccount)
{
    test::ServiceRegistryFixture fixture;
    PrebuiltServiceDownload::InstalledRuntime debian;
    debian.package.kind = ServiceKind::mariaDB;
    debian.package.id = u"debian-mariadb"_s;
    debian.package.executable = u"bin/mariadbd"_s;
    debian.package.clients = std::map<QString, QString>{{u"mariadb"_s, u"bin/mariadb"_s}};
    debian.root = u"/usr"_s; // so the client beside it is Debian's /usr/bin/mariadb
    fixture.engines.packages[ServiceKind::mariaDB] = debian;
    ServiceManager &manager = fixture.manager();

    const int port = test::freeLoopbackPort();
    const ServiceInstance instance =
        manager.create(ServiceKind::mariaDB, u"Shop"_s, port, u"Default"_s, false, u"kiv"_s);
    MariaDBServer server(port);
    ASSERT_TRUE(server.isReady());
    ASSERT_TRUE(
        server.run(u"CREATE USER 'kiv_import_shop'@'127.0.0.1' IDENTIFIED BY '"_s + password + u"'"_s));
    ServiceDatabaseCredentials::installMySQL(u"kiv_import_shop"_s, password, instance, fixture.root());
    ServiceManagerTestAccess::setStatus(manager, instance.id, ServiceStatus::running());

    const QString script = syncWait(manager.clientCommand(instance));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_FALSE(text.contains(password.toUtf8())) << "the password stays in the owner-only option file";
    EXPECT_TRUE(
        text.contains("export MYSQL_TEST_LOGIN_FILE='/dev/null'\nexec '/usr/bin/mariadb' '--defaults-file="));

    QProcess client;
    client.start(u"/bin/bash"_s, {script});
    client.write("SELECT CURRENT_USER(), 1;\n");
    client.closeWriteChannel();
    ASSERT_TRUE(client.waitForFinished(30'000));
    const QByteArray output = client.readAllStandardOutput();
    EXPECT_TRUE(output.contains("kiv_import_shop@127.0.0.1\t1"))
        << output.constData() << client.readAllStandardError().constData();
}

} // namespace
} // namespace kiv
