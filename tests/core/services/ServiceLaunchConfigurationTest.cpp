#include "core/services/processes/ServiceLaunchConfiguration.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ServiceInstance instanceOf(ServiceKind kind, bool tls = false)
{
    ServiceInstance instance =
        ServiceInstance::make(QUuid(u"1A2B3C4D-0000-4000-8000-000000000001"_s), u"Name"_s, kind, 4000,
                              u"Default"_s, false, tls, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    instance.secondaryPort.reset();
    return instance;
}

TEST(ServiceLaunchConfiguration, GivesEachKindItsLoopbackCommandLine)
{
    const QTemporaryDir session;
    test::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", session.path());
    const DataRoot root(u"/home/a b/KIV"_s);
    const QString folder = u"/home/a b/KIV/services/1A2B3C4D-0000-4000-8000-000000000001"_s;
    const QString sockets = session.path() + u"/kiv-1A2B3C4D"_s;
    struct Case
    {
        ServiceKind kind;
        QStringList arguments;
    };
    const Case cases[] = {
        {ServiceKind::mysql,
         {u"--defaults-file="_s + folder + u"/service.conf"_s, u"--datadir="_s + folder + u"/data"_s,
          u"--bind-address=127.0.0.1"_s, u"--port=4000"_s, u"--socket="_s + sockets + u"/mysql.sock"_s,
          u"--tmpdir="_s + sockets, u"--pid-file="_s + folder + u"/server.pid"_s, u"--mysqlx=0"_s}},
        {ServiceKind::mariaDB,
         {u"--defaults-file="_s + folder + u"/service.conf"_s, u"--datadir="_s + folder + u"/data"_s,
          u"--bind-address=127.0.0.1"_s, u"--port=4000"_s, u"--socket="_s + sockets + u"/mysql.sock"_s,
          u"--tmpdir="_s + sockets, u"--pid-file="_s + folder + u"/server.pid"_s,
          u"--secure-file-priv="_s + sockets}},
        {ServiceKind::postgresql,
         {u"-D"_s, folder + u"/data"_s, u"-h"_s, u"127.0.0.1"_s, u"-p"_s, u"4000"_s, u"-k"_s, sockets,
          u"-c"_s, u"config_file="_s + folder + u"/service.conf"_s}},
        {ServiceKind::redis,
         {folder + u"/service.conf"_s, u"--bind"_s, u"127.0.0.1"_s, u"--port"_s, u"4000"_s, u"--dir"_s,
          folder + u"/data"_s, u"--daemonize"_s, u"no"_s, u"--protected-mode"_s, u"yes"_s, u"--logfile"_s,
          QString()}},
        {ServiceKind::memcached,
         {u"-l"_s, u"127.0.0.1"_s, u"-p"_s, u"4000"_s, u"-U"_s, u"0"_s, u"-m"_s, u"64"_s}},
        // Without a second port the peering, SMTP and console addresses use the main port.
        {ServiceKind::typesense,
         {u"--config="_s + folder + u"/service.conf"_s, u"--data-dir="_s + folder + u"/data"_s,
          u"--api-address=127.0.0.1"_s, u"--api-port=4000"_s, u"--peering-address=127.0.0.1"_s,
          u"--peering-port=4000"_s}},
        {ServiceKind::mailpit,
         {u"--listen"_s, u"127.0.0.1:4000"_s, u"--smtp"_s, u"127.0.0.1:4000"_s, u"--smtp-auth-accept-any"_s,
          u"--smtp-auth-allow-insecure"_s, u"--database"_s, folder + u"/data/mail.db"_s}},
        {ServiceKind::minio,
         {u"server"_s, folder + u"/data"_s, u"--address"_s, u"127.0.0.1:4000"_s, u"--console-address"_s,
          u"127.0.0.1:4000"_s, u"--certs-dir"_s, folder + u"/no-certificates"_s}},
        {ServiceKind::rustfs,
         {u"server"_s, u"--address"_s, u"127.0.0.1:4000"_s, u"--console-enable"_s, u"--console-address"_s,
          u"127.0.0.1:4000"_s, u"data"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.kind).toStdString());
        EXPECT_EQ(ServiceLaunch::configuration(root, instanceOf(c.kind), u"s3cret"_s).arguments, c.arguments);
    }
}

TEST(ServiceLaunchConfiguration, PassesSecretsOnlyThroughTheEnvironment)
{
    const DataRoot root(u"/data"_s);
    const QString certificates = u"/data/services/1A2B3C4D-0000-4000-8000-000000000001/certificates"_s;
    struct Case
    {
        const char *label;
        ServiceInstance instance;
        EnvironmentMap environment;
    };
    const Case cases[] = {
        {"redis", instanceOf(ServiceKind::redis), {}},
        {"meilisearch", instanceOf(ServiceKind::meilisearch), {{u"MEILI_MASTER_KEY"_s, u"s3cret"_s}}},
        {"typesense", instanceOf(ServiceKind::typesense), {{u"TYPESENSE_API_KEY"_s, u"s3cret"_s}}},
        {"minio",
         instanceOf(ServiceKind::minio),
         {{u"MINIO_ROOT_USER"_s, u"kiv"_s}, {u"MINIO_ROOT_PASSWORD"_s, u"s3cret"_s}}},
        {"rustfs without TLS",
         instanceOf(ServiceKind::rustfs),
         {{u"RUSTFS_ACCESS_KEY"_s, u"kiv"_s},
          {u"RUSTFS_SECRET_KEY"_s, u"s3cret"_s},
          {u"RUSTFS_TLS_PATH"_s, QString()}}},
        {"rustfs with TLS",
         instanceOf(ServiceKind::rustfs, true),
         {{u"RUSTFS_ACCESS_KEY"_s, u"kiv"_s},
          {u"RUSTFS_SECRET_KEY"_s, u"s3cret"_s},
          {u"RUSTFS_TLS_PATH"_s, certificates}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ServiceLaunchConfiguration launch = ServiceLaunch::configuration(root, c.instance, u"s3cret"_s);
        EXPECT_EQ(launch.environment, c.environment);
        EXPECT_FALSE(launch.arguments.join(u' ').contains(u"s3cret"_s));
    }
    EXPECT_EQ(ServiceLaunch::configuration(root, instanceOf(ServiceKind::minio, true), {}).arguments.last(),
              certificates);
}

TEST(ServiceLaunchConfiguration, RefusesASocketFolderItDoesNotOwnPrivately)
{
    QTemporaryDir parent;
    const QString folder = parent.filePath(u"kiv-1A2B3C4D"_s);
    ServiceLaunch::ensureSocketDirectory(folder);
    EXPECT_EQ(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
    ServiceLaunch::ensureSocketDirectory(folder);

    QFile::setPermissions(folder,
                          QFile::permissions(folder) | QFileDevice::ReadOther | QFileDevice::ExeOther);
    EXPECT_THROW(ServiceLaunch::ensureSocketDirectory(folder), KIVError);
    const QString link = parent.filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(parent.path(), link));
    EXPECT_THROW(ServiceLaunch::ensureSocketDirectory(link), KIVError);
}

TEST(ServiceLaunchConfiguration, KeepsAnEmptyPrivatePasswordFileForPostgresClients)
{
    QTemporaryDir parent;
    test::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", parent.path());
    const QString file = ServiceLaunch::emptyPasswordFile();
    EXPECT_TRUE(file.startsWith(parent.path() + u"/kiv-"_s));
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_EQ(QFileInfo(file).size(), 0);
    EXPECT_EQ(QFile::permissions(file) & 0x0077, QFileDevice::Permissions());

    // Whatever was written to it is gone the next time it is handed out.
    test::writeFile(file, "*:*:*:*:secret\n", 0644);
    EXPECT_EQ(ServiceLaunch::emptyPasswordFile(), file);
    EXPECT_EQ(QFileInfo(file).size(), 0);
    EXPECT_EQ(QFile::permissions(file) & 0x0077, QFileDevice::Permissions());

    // A link in its place is never followed.
    QFile::remove(file);
    ASSERT_TRUE(QFile::link(parent.filePath(u"elsewhere"_s), file));
    EXPECT_ANY_THROW(ServiceLaunch::emptyPasswordFile());
    EXPECT_FALSE(QFile::exists(parent.filePath(u"elsewhere"_s)));
}

} // namespace
} // namespace kiv
