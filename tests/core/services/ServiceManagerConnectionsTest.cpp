#include "core/services/registry/ServiceManager.h"

#include <QFile>

#include <gtest/gtest.h>

#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString secret = QString(64, u'A');
const QString connectionsPassword = QString(64, u'b');

class ServiceConnections : public testing::Test
{
protected:
    ServiceInstance instance(ServiceKind kind, int port, bool tls = false)
    {
        ServiceInstance made =
            ServiceInstance::make(QUuid::createUuid(), u"S"_s, kind, port, u"Default"_s, false, tls,
                                  QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
        test::writeFile(ServiceInstanceFolder::secretPath(m_fixture.root(), made), secret.toUtf8(), 0600);
        return made;
    }
    ServiceManager &manager() { return m_fixture.manager(); }

    test::ServiceRegistryFixture m_fixture;
};

TEST_F(ServiceConnections, GiveEachKindItsURLSnippetAndCredentials)
{
    struct Case
    {
        ServiceKind kind;
        int port;
        bool tls;
        QString url;
        QString snippet;
        QString credentials;
    };
    const Case cases[] = {
        {ServiceKind::mysql, 3306, false, u"mysql://root@127.0.0.1:3306"_s,
         u"DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3306\nDB_DATABASE=your_database\nDB_USERNAME="
         u"root\n"
         "DB_PASSWORD=\n"_s,
         u"Username: root\nPassword: empty (local development only)"_s},
        {ServiceKind::postgresql, 5432, false, u"postgresql://kiv@127.0.0.1:5432/postgres"_s,
         u"DB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_PORT=5432\nDB_DATABASE=postgres\nDB_USERNAME=kiv\n"
         "DB_PASSWORD=\n"_s,
         u"Username: kiv\nPassword: none (loopback trust)\nDatabase: postgres"_s},
        {ServiceKind::mongodb, 27017, false, u"mongodb://127.0.0.1:27017"_s,
         u"MONGODB_URI=mongodb://127.0.0.1:27017\n"_s, u"Loopback only · No password"_s},
        {ServiceKind::valkey, 6380, false, u"redis://127.0.0.1:6380"_s,
         u"REDIS_HOST=127.0.0.1\nREDIS_PASSWORD=null\nREDIS_PORT=6380\n"_s, u"Loopback only · No password"_s},
        {ServiceKind::memcached, 11211, false, u"127.0.0.1:11211"_s,
         u"MEMCACHED_HOST=127.0.0.1\nMEMCACHED_PORT=11211\n"_s, u"Loopback only · No password"_s},
        {ServiceKind::meilisearch, 7700, false, u"http://127.0.0.1:7700"_s,
         u"SCOUT_DRIVER=meilisearch\nMEILISEARCH_HOST=http://127.0.0.1:7700\nMEILISEARCH_KEY="_s + secret +
             u'\n',
         u"API key: "_s + secret},
        {ServiceKind::typesense, 8108, false, u"http://127.0.0.1:8108"_s,
         u"SCOUT_DRIVER=typesense\nTYPESENSE_HOST=127.0.0.1\nTYPESENSE_PORT=8108\nTYPESENSE_PROTOCOL=http\n"
         "TYPESENSE_API_KEY="_s +
             secret + u'\n',
         u"API key: "_s + secret},
        {ServiceKind::mailpit, 8025, false, u"http://127.0.0.1:8025"_s,
         u"MAIL_MAILER=smtp\nMAIL_HOST=127.0.0.1\nMAIL_PORT=1025\nMAIL_USERNAME=\"${APP_NAME}\"\nMAIL_"
         u"PASSWORD=zvr\n"
         "MAIL_ENCRYPTION=null\n"_s,
         u"SMTP host: 127.0.0.1\nSMTP port: 1025\nUsername: your project name (optional)\nPassword: zvr\n"
         "Encryption: none (loopback only)"_s},
        {ServiceKind::minio, 9000, true, u"https://127.0.0.1:9000"_s,
         u"AWS_ACCESS_KEY_ID=kiv\nAWS_SECRET_ACCESS_KEY="_s + secret +
             u"\nAWS_DEFAULT_REGION=us-east-1\nAWS_BUCKET=your_bucket\nAWS_ENDPOINT=https://127.0.0.1:9000\n"
             "AWS_USE_PATH_STYLE_ENDPOINT=true\n"_s,
         u"Access key: kiv\nSecret key: "_s + secret + u"\nConsole: https://127.0.0.1:9001/"_s},
        {ServiceKind::rustfs, 9100, false, u"http://127.0.0.1:9100"_s,
         u"AWS_ACCESS_KEY_ID=kiv\nAWS_SECRET_ACCESS_KEY="_s + secret +
             u"\nAWS_DEFAULT_REGION=us-east-1\nAWS_BUCKET=your_bucket\nAWS_ENDPOINT=http://127.0.0.1:9100\n"
             "AWS_USE_PATH_STYLE_ENDPOINT=true\n"_s,
         u"Access key: kiv\nSecret key: "_s + secret + u"\nConsole: http://127.0.0.1:9101/rustfs/console/"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.kind).toStdString());
        const ServiceInstance made = instance(c.kind, c.port, c.tls);
        EXPECT_EQ(manager().connectionURL(made), c.url);
        EXPECT_EQ(manager().environmentSnippet(made), c.snippet);
        EXPECT_EQ(manager().credentials(made), c.credentials);
        const auto values = manager().connectionValues(made);
        EXPECT_EQ(values.at(u"host"_s), u"127.0.0.1"_s);
        EXPECT_EQ(values.at(u"port"_s), QString::number(c.port));
        EXPECT_EQ(values.at(u"url"_s), c.url);
    }
}

TEST_F(ServiceConnections, AddTheKindsCredentialsAndEncodeDatabaseNames)
{
    const auto postgres =
        manager().connectionValues(instance(ServiceKind::postgresql, 5432), u"shop/a?b#c@d"_s);
    EXPECT_EQ(postgres.at(u"url"_s), u"postgresql://kiv@127.0.0.1:5432/shop%2Fa%3Fb%23c%40d"_s);
    EXPECT_EQ(postgres.at(u"password"_s), QString());
    EXPECT_EQ(postgres.at(u"database"_s), u"shop/a?b#c@d"_s);
    EXPECT_EQ(manager().connectionValues(instance(ServiceKind::mongodb, 27017), u"app"_s).at(u"url"_s),
              u"mongodb://127.0.0.1:27017/app"_s);
    const auto search = manager().connectionValues(instance(ServiceKind::typesense, 8108));
    EXPECT_EQ(search.at(u"apiKey"_s), secret);
    const auto storage = manager().connectionValues(instance(ServiceKind::minio, 9000));
    EXPECT_EQ(storage.at(u"username"_s), u"kiv"_s);
    EXPECT_EQ(storage.at(u"password"_s), secret);

    ServiceInstance mail = instance(ServiceKind::mailpit, 8030);
    mail.secondaryPort.reset();
    EXPECT_EQ(manager().connectionValues(mail).at(u"smtpPort"_s), u"8030"_s);

    ServiceInstance lost = instance(ServiceKind::meilisearch, 7700);
    QFile::remove(ServiceInstanceFolder::secretPath(m_fixture.root(), lost));
    EXPECT_TRUE(manager().environmentSnippet(lost).endsWith(
        u"MEILISEARCH_KEY=Unavailable — restart this service\n"_s));
    test::writeFile(ServiceInstanceFolder::secretPath(m_fixture.root(), lost), "key\n", 0600);
    EXPECT_EQ(manager().credentials(lost), u"API key: key\n"_s);
}

TEST_F(ServiceConnections, UseThePrivateMySQLAccountOrReportItsDamage)
{
    const ServiceInstance mysql = instance(ServiceKind::mariaDB, 3310);
    ServiceDatabaseCredentials::installMySQL(u"kiv_import_shop"_s, connectionsPassword, mysql,
                                             m_fixture.root());
    const auto values = manager().connectionValues(mysql, u"shop"_s);
    EXPECT_EQ(values.at(u"url"_s),
              u"mysql://kiv_import_shop:"_s + connectionsPassword + u"@127.0.0.1:3310/shop"_s);
    EXPECT_EQ(values.at(u"username"_s), u"kiv_import_shop"_s);
    EXPECT_EQ(manager().connectionURL(mysql), u"mysql://kiv_import_shop@127.0.0.1:3310"_s);

    test::writeFile(m_fixture.root().serviceFolder(mysql.id) + u"/mysql-client.json"_s, "{broken", 0600);
    const QString damaged =
        u"KIV’s private database credentials are unavailable. Restore the service’s credential "
        "file before connecting. Existing application accounts are unchanged."_s;
    const auto broken = manager().connectionValues(mysql);
    EXPECT_EQ(broken.at(u"url"_s), QString());
    EXPECT_EQ(broken.at(u"credentialsError"_s), damaged);
    EXPECT_EQ(manager().connectionURL(mysql), QString());
    EXPECT_EQ(manager().environmentSnippet(mysql), u"# "_s + damaged + u'\n');
    EXPECT_EQ(manager().credentials(mysql), damaged);
}

TEST_F(ServiceConnections, TheAddressShowsTheUsersOwnAccountAnImportBroughtAlong)
{
    const ServiceInstance mysql = instance(ServiceKind::mariaDB, 3310);
    ServiceDatabaseCredentials::installMySQL(u"kiv_import_shop"_s, connectionsPassword, mysql,
                                             m_fixture.root());
    const QString kept = m_fixture.root().serviceFolder(mysql.id) + u"/mysql-user.json"_s;
    const struct
    {
        const char *label;
        QString username;
        QString shown;
    } cases[] = {
        {"the source's root", u"root"_s, u"mysql://root@127.0.0.1:3310"_s},
        {"a name a URL must encode", u"shop@x:y"_s, u"mysql://shop%40x%3Ay@127.0.0.1:3310"_s},
        {"a name with a line break is not kept", u"root\nkiv"_s, u"mysql://kiv_import_shop@127.0.0.1:3310"_s},
        {"nothing to keep", QString(), u"mysql://kiv_import_shop@127.0.0.1:3310"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(kept);
        ServiceDatabaseCredentials::rememberUserAccount(c.username, mysql, m_fixture.root());
        EXPECT_EQ(manager().connectionURL(mysql), c.shown);
        // What a site connects with stays the private account, whose password KIV knows.
        const auto values = manager().connectionValues(mysql, u"shop"_s);
        EXPECT_EQ(values.at(u"username"_s), u"kiv_import_shop"_s);
        EXPECT_EQ(values.at(u"url"_s),
                  u"mysql://kiv_import_shop:"_s + connectionsPassword + u"@127.0.0.1:3310/shop"_s);
    }

    // A record KIV cannot trust is not shown.
    QFile::remove(kept);
    ServiceDatabaseCredentials::rememberUserAccount(u"root"_s, mysql, m_fixture.root());
    ASSERT_TRUE(QFile::setPermissions(kept, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    EXPECT_EQ(manager().connectionURL(mysql), u"mysql://kiv_import_shop@127.0.0.1:3310"_s);
    QFile::remove(kept);
    ASSERT_TRUE(QFile::link(m_fixture.root().serviceFolder(mysql.id) + u"/mysql-client.json"_s, kept));
    EXPECT_EQ(manager().connectionURL(mysql), u"mysql://kiv_import_shop@127.0.0.1:3310"_s);
}

} // namespace
} // namespace kiv
