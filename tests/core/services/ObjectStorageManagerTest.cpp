#include "core/services/objectstorage/ObjectStorageManager.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

#ifndef KIV_S3_STANDIN
#error "the build names the object-storage stand-in"
#endif

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString nameRule =
    u"Use 3–63 lowercase letters, digits, dots or hyphens, starting and ending with a letter or "
    "digit. IP addresses, adjacent dots and reserved S3 names are not allowed."_s;

TEST(ObjectStorageBucketNames, FollowTheS3Rules)
{
    const QString accepted[] = {u"abc"_s, u"a-b.c"_s, QString(63, u'a'), u"1.2.3"_s, u"1.2.3.4.5"_s};
    for (const QString &name : accepted) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(test::outcome([&] { ObjectStorageManager::validateBucketName(name); }), u"ok"_s);
    }
    const QString refused[] = {u"ab"_s,          QString(64, u'a'), u"Abc"_s,      u"-abc"_s,
                               u"abc-"_s,        u"a..b"_s,         u"a.-b"_s,     u"a-.b"_s,
                               u"192.168.1.1"_s, u"xn--abc"_s,      u"sthree-x"_s, u"amzn-s3-demo-x"_s,
                               u"x-s3alias"_s,   u"x--ol-s3"_s,     u"x.mrap"_s,   u"x--x-s3"_s,
                               u"x--table-s3"_s, u"x-an"_s,         u"abc\n"_s};
    for (const QString &name : refused) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(test::outcome([&] { ObjectStorageManager::validateBucketName(name); }), nameRule);
    }
}

TEST(S3BucketXML, ReadsBucketsAndRefusesHostileDocuments)
{
    const QByteArray document =
        "<ListAllMyBucketsResult><Owner><ID>x</ID></Owner><Buckets>"
        "<Bucket><Name>photos</Name><CreationDate>2024-05-01T10:00:00.123Z</CreationDate></Bucket>"
        "<Bucket><Name>logs</Name><CreationDate>2024-05-02T11:00:00Z</CreationDate></Bucket>"
        "<Bucket><Name>undated</Name><CreationDate>yesterday</CreationDate></Bucket>"
        "<Bucket><CreationDate>2024-05-02T11:00:00Z</CreationDate></Bucket>"
        "<Bucket><Name></Name></Bucket>"
        "<Bucket><Name>a&#10;b</Name></Bucket>"
        "<Bucket><Name>" +
        QByteArray(256, 'n') +
        "</Name></Bucket>"
        "</Buckets></ListAllMyBucketsResult>";
    const std::vector<ObjectStorageBucket> buckets = S3BucketXML::parse(document);
    ASSERT_EQ(buckets.size(), 3U);
    EXPECT_EQ(buckets[0].name, u"photos"_s);
    EXPECT_EQ(buckets[0].createdAt, QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 123), Qt::UTC));
    EXPECT_EQ(buckets[1].createdAt, QDateTime(QDate(2024, 5, 2), QTime(11, 0), Qt::UTC));
    EXPECT_EQ(buckets[2].createdAt, std::nullopt);

    const QString unsupported = u"The storage service returned an unsupported XML response."_s;
    const QString unreadable = u"The storage bucket list could not be read."_s;
    QByteArray deep = "<ListAllMyBucketsResult>";
    for (int level = 0; level < 32; ++level) {
        deep += "<a>";
    }
    struct Case
    {
        const char *label;
        QByteArray body;
        QString message;
    };
    const Case cases[] = {
        {"foreign root", "<Other><Buckets/></Other>", unreadable},
        {"doctype", "<!doctype x><ListAllMyBucketsResult/>", unsupported},
        {"entity", "<!ENTITY x 'y'><ListAllMyBucketsResult/>", unsupported},
        {"not UTF-8", "<ListAllMyBucketsResult>\xff</ListAllMyBucketsResult>", unsupported},
        {"too large", QByteArray(4'000'001, ' '), unsupported},
        {"malformed", "<ListAllMyBucketsResult><Buckets>", unreadable},
        {"long text", "<ListAllMyBucketsResult>" + QByteArray(4097, 'x') + "</ListAllMyBucketsResult>",
         unreadable},
        {"deep", deep, unreadable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { (void)S3BucketXML::parse(c.body); }), c.message);
    }
}

TEST(S3LocalClient, SignsReproduciblyAndValidatesRequests)
{
    const S3LocalClient client{
        .port = 9000, .accessKey = u"kiv"_s, .secretKey = u"secret"_s, .authority = {}};
    const QDateTime date(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const S3SignedRequest request = client.signedRequest("GET", u"/"_s, {}, date.toOffsetFromUtc(7200));
    EXPECT_EQ(request.url, QUrl(u"http://127.0.0.1:9000/"_s));
    EXPECT_TRUE(request.body.isEmpty());
    ASSERT_EQ(request.headers.size(), 4U);
    EXPECT_EQ(request.headers[1].second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(request.headers[2].second, "20240102T030405Z");
    EXPECT_TRUE(request.headers[3].second.startsWith(
        "AWS4-HMAC-SHA256 Credential=kiv/20240102/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
    EXPECT_EQ(client.signedRequest("GET", u"/"_s, {}, date).headers, request.headers);

    S3LocalClient secure = client;
    secure.authority = QByteArray("pem");
    EXPECT_EQ(secure.signedRequest("HEAD", u"/a"_s, {}, date).url.scheme(), u"https"_s);

    struct Case
    {
        const char *label;
        int port;
        QByteArray method;
        QString path;
        QString key;
    };
    const Case refused[] = {
        {"port 1023", 1023, "GET", u"/"_s, u"kiv"_s},
        {"port 65535", 65535, "GET", u"/"_s, u"kiv"_s},
        {"lower-case", 9000, "get", u"/"_s, u"kiv"_s},
        {"POST", 9000, "POST", u"/"_s, u"kiv"_s},
        {"empty path", 9000, "GET", u""_s, u"kiv"_s},
        {"relative", 9000, "GET", u"x"_s, u"kiv"_s},
        {"double slash", 9000, "GET", u"//x"_s, u"kiv"_s},
        {"climb", 9000, "GET", u"/a/../b"_s, u"kiv"_s},
        {"upper case", 9000, "GET", u"/Bucket"_s, u"kiv"_s},
        {"query", 9000, "GET", u"/b?x=1"_s, u"kiv"_s},
        {"space", 9000, "GET", u"/a b"_s, u"kiv"_s},
        {"line break", 9000, "GET", u"/a\n"_s, u"kiv"_s},
        {"long key", 9000, "GET", u"/"_s, QString(129, u'k')},
        {"empty key", 9000, "GET", u"/"_s, QString()},
        {"key with comma", 9000, "GET", u"/"_s, u"a,b"_s},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.label);
        const S3LocalClient bad{.port = c.port, .accessKey = c.key, .secretKey = u"s"_s, .authority = {}};
        EXPECT_EQ(test::outcome([&] { (void)bad.signedRequest(c.method, c.path, {}, date); }),
                  u"The local storage request is invalid."_s);
    }
    const S3LocalClient longKey{
        .port = 1024, .accessKey = QString(128, u'k'), .secretKey = {}, .authority = {}};
    EXPECT_EQ(test::outcome([&] { (void)longKey.signedRequest("GET", u"/"_s, {}, date); }), u"ok"_s);
}

TEST(S3LocalClient, RefusesAnAnswerThatEndsBeforeItsBody)
{
    struct Case
    {
        const char *label;
        QByteArray reply;
        QString outcome;
    };
    const QString cut = u"The local storage service ended its answer before it was complete."_s;
    const Case cases[] = {
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", u"ok"_s},
        {"half of the announced length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(50, 'x'), cut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Answers the first request with the reply, then closes the connection.
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &c] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &c] {
                if (socket->peek(65'536).contains("\r\n\r\n")) {
                    socket->readAll();
                    socket->write(c.reply);
                    socket->disconnectFromHost();
                }
            });
        });
        const S3LocalClient client{
            .port = server.serverPort(), .accessKey = u"kiv"_s, .secretKey = u"s"_s, .authority = {}};
        EXPECT_EQ(test::awaitOutcome(client.request("GET", u"/"_s, {})), c.outcome);
    }
}

/// The bucket browser against the stand-in, which checks every signature with botocore.
class ObjectStorageBuckets : public testing::Test
{
protected:
    ObjectStorageBuckets()
    {
        m_port = test::freeLoopbackPorts(2); // the API port and the console port after it
        m_instance = m_fixture.manager().create(ServiceKind::minio, u"Storage"_s, m_port, u"Default"_s, false,
                                                u"kiv"_s);
        ServiceManagerTestAccess::setStatus(m_fixture.manager(), m_instance.id, ServiceStatus::running());
    }
    ~ObjectStorageBuckets() override
    {
        m_standIn.kill();
        m_standIn.waitForFinished(5000);
    }
    void startStandIn(const QString &secret)
    {
        m_standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_standIn.start(u"/usr/bin/python3"_s,
                        {QString::fromUtf8(KIV_S3_STANDIN), QString::number(m_port), u"kiv"_s, secret});
        ASSERT_TRUE(m_standIn.waitForReadyRead(15000));
        ASSERT_EQ(m_standIn.readLine().trimmed(), "ready");
    }
    QString secret() const
    {
        QFile file(ServiceInstanceFolder::secretPath(m_fixture.root(), m_instance));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    test::ServiceRegistryFixture m_fixture;
    int m_port = 0;
    ServiceInstance m_instance;
    QProcess m_standIn;
};

TEST_F(ObjectStorageBuckets, CreatesListsAndDeletesBucketsWithSignedRequests)
{
    startStandIn(secret());
    ObjectStorageManager storage(&m_fixture.manager());
    syncWait(storage.refresh(m_instance));
    EXPECT_TRUE(storage.buckets().empty());
    EXPECT_EQ(storage.instanceID(), m_instance.id);

    syncWait(storage.createBucket(u"photos"_s, m_instance));
    syncWait(storage.createBucket(u"full-archive"_s, m_instance));
    ASSERT_EQ(storage.buckets().size(), 2U);
    EXPECT_EQ(storage.buckets()[0].name, u"full-archive"_s);
    EXPECT_TRUE(storage.buckets()[1].createdAt.has_value());
    EXPECT_EQ(test::outcome([&] { syncWait(storage.createBucket(u"photos"_s, m_instance)); }),
              u"A bucket with this name already exists or cannot be changed."_s);
    EXPECT_EQ(
        test::outcome([&] { syncWait(storage.deleteEmptyBucket(storage.buckets()[0], m_instance)); }),
        u"This bucket is not empty. Its objects were left untouched. Remove objects in the storage console "
        "before deleting the bucket."_s);
    syncWait(storage.deleteEmptyBucket(storage.buckets()[1], m_instance));
    ASSERT_EQ(storage.buckets().size(), 1U);
    EXPECT_FALSE(storage.isBusy());
    EXPECT_EQ(test::outcome([&] {
                  syncWait(storage.deleteEmptyBucket({u"photos"_s, std::nullopt}, m_instance));
              }),
              u"Reload this service's buckets before removing one."_s);
}

TEST_F(ObjectStorageBuckets, IsRefusedWithAWrongSecretOrAStoppedInstance)
{
    startStandIn(QString(64, u'0'));
    ObjectStorageManager storage(&m_fixture.manager());
    EXPECT_EQ(test::outcome([&] { syncWait(storage.refresh(m_instance)); }),
              u"The storage service rejected its configured credentials."_s);
    EXPECT_EQ(storage.instanceID(), std::nullopt);
    EXPECT_FALSE(storage.isBusy());

    ServiceManagerTestAccess::setStatus(m_fixture.manager(), m_instance.id, ServiceStatus::stopped());
    EXPECT_EQ(test::outcome([&] { syncWait(storage.refresh(m_instance)); }),
              u"Start this KIV object-storage instance before managing its buckets."_s);
}

} // namespace
} // namespace kiv
