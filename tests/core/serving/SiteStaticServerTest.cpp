#include "core/serving/SiteStaticServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/serving/SiteAcceptedHosts.h"
#include "core/serving/SitePort.h"
#include "core/serving/SiteStaticWaitingRoom.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Answer = test::HttpAnswer;
using test::connectToLoopback;
using test::exchange;
using test::parseAnswer;
using test::receiveUntilClosed;

/// The answer with its Date line taken out, once that line was checked to be an HTTP date of now.
QByteArray undated(const QByteArray &raw)
{
    static const QRegularExpression dateLine(
        QStringLiteral("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                       "Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT(?=\r\n)"));
    const QString text = QString::fromLatin1(raw);
    const QRegularExpressionMatch found = dateLine.match(text);
    EXPECT_TRUE(found.hasMatch()) << raw.toStdString();
    if (!found.hasMatch()) {
        return raw;
    }
    const QDateTime stated =
        QLocale::c().toDateTime(found.captured().mid(8), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    EXPECT_LE(
        std::abs(QDateTime(stated.date(), stated.time(), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc())),
        60)
        << found.captured().toStdString();
    return QString(text).remove(found.capturedStart(), found.capturedLength()).toLatin1();
}

Answer get(quint16 port, const QByteArray &target, const QByteArray &method = "GET",
           const QByteArray &headers = {})
{
    return parseAnswer(
        exchange(port, method + ' ' + target + " HTTP/1.1\r\nHost: site.test\r\n" + headers + "\r\n"));
}

class SiteStaticServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        write("index.html", "<h1>home</h1>");
        write("app.js", "console.log(1)");
        write("docs/index.htm", "docs");
        write("index.php", "<?php");
        write("CONFIG.INI", "x");
        write("app.env", "x");
        write(".env", "SECRET=1");
        write(".git/config", "x");
        write(".well-known/security.txt", "x");
        write("list/file10.txt", "10");
        write("list/file2.txt", "2");
        write("list/a&b.txt", "x");
        write("list/.hidden", "x");
        write("list/secret.php", "x");
        write("list/sub/inner.txt", "x");
        write("digits.txt", "0123456789");
        write("vendor/autoload.php", "<?php");
        write("vendor/pkg/x.js", "x");
        write("assets/vendor/lib.js", "x");
        write("composer.lock", "{}");
        write("docs/Auth.JSON", "{}");
        write("dump.sql", "x");
        write("site.sqlite", "x");
        write("list/debug.log", "x");
        write("server.key", "x");
        write("cert.pem", "x");
        for (const char *secret : {"keys/id_rsa", "keys/id_ed25519", "cert.p12", "cert.pfx", "dump.sql.gz",
                                   "data.sqlite3", "app.db", "env.bak", "wp-config.php~", "index.php.bak",
                                   "x.php.txt", "data.db-wal", "data.sqlite-journal"}) {
            write(secret, "x");
        }
        write("keys/id_rsa.pub", "x");
        write(QStringLiteral("outside/secret.txt"), "outside", outside);
        QFile::link(outside.filePath(QStringLiteral("outside/secret.txt")),
                    root.filePath(QStringLiteral("escape.txt")));
        QFile::link(root.filePath(QStringLiteral("app.js")), root.filePath(QStringLiteral("alias.js")));
        QFile::link(root.filePath(QStringLiteral("docs")), root.filePath(QStringLiteral("manual")));
        QFile::link(root.filePath(QStringLiteral(".env")), root.filePath(QStringLiteral("settings.txt")));
        QFile::link(outside.path(), root.filePath(QStringLiteral("away")));
    }

    void write(const QString &relative, const QByteArray &content, const QTemporaryDir &folder)
    {
        test::writeFile(folder.filePath(relative), content);
    }
    void write(const char *relative, const QByteArray &content)
    {
        write(QString::fromUtf8(relative), content, root);
    }

    std::unique_ptr<SiteStaticServer> serve(bool spaFallback = false, bool listing = false,
                                            ResponseHeaders headers = {}, const QString &directory = {})
    {
        port = test::freeLoopbackPort();
        auto server = std::make_unique<SiteStaticServer>(directory.isEmpty() ? root.path() : directory, port,
                                                         spaFallback, std::move(headers), listing, hosts);
        server->start();
        return server;
    }

    QTemporaryDir root;
    QTemporaryDir outside;
    quint16 port = 0;
    std::shared_ptr<SiteAcceptedHosts> hosts = std::make_shared<SiteAcceptedHosts>(
        QStringList{QStringLiteral("site.test"), QStringLiteral("a.test")});
};

TEST_F(SiteStaticServerTest, GetAndHeadOfTheRootServeItsIndexWithTheSameHeaders)
{
    const auto server = serve();
    const QByteArray get = undated(exchange(port, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    EXPECT_EQ(get, QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/html\r\n"
                              "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n<h1>home</h1>"));
    const QByteArray head = undated(exchange(port, "HEAD / HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    EXPECT_EQ(head, get.left(get.indexOf("\r\n\r\n") + 4));
}

TEST_F(SiteStaticServerTest, OnlyGetAndHeadOfAPathAreAnswered)
{
    const auto server = serve();
    for (const QByteArray &request :
         {QByteArray("POST / HTTP/1.1\r\n\r\n"), QByteArray("get / HTTP/1.1\r\n\r\n"),
          QByteArray("GET /\r\n\r\n"), QByteArray("GET http://a.test/ HTTP/1.1\r\n\r\n"),
          QByteArray("GET * HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(request.toStdString());
        EXPECT_EQ(undated(exchange(port, request)),
                  QByteArray("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                             "Content-Type: text/plain\r\nConnection: close\r\n"
                             "X-Content-Type-Options: nosniff\r\n\r\n"));
    }
}

TEST_F(SiteStaticServerTest, NothingOutsideTheRootHiddenOrPrivateIsServed)
{
    const auto server = serve();
    struct Case
    {
        const char *target;
        const char *status;
    };
    const Case cases[] = {
        {"/%2e%2e/etc/passwd", "403 Forbidden"},
        {"/../etc/passwd", "403 Forbidden"},
        {"/.env", "403 Forbidden"},
        {"/.git/config", "403 Forbidden"},
        {"/.well-known/security.txt", "403 Forbidden"},
        {"/%00", "403 Forbidden"},
        {"/a%5Cb", "403 Forbidden"},
        {"/%zz", "403 Forbidden"},
        {"/%ff", "403 Forbidden"},
        {"/a%2e%2e/x", "404 Not Found"},
        {"/escape.txt", "403 Forbidden"},
        {"/index.php", "403 Forbidden"},
        {"/CONFIG.INI", "403 Forbidden"},
        {"/app.env", "403 Forbidden"},
        {"/vendor/pkg/x.js", "403 Forbidden"},
        {"/vendor/", "403 Forbidden"},
        {"/composer.lock", "403 Forbidden"},
        {"/docs/Auth.JSON", "403 Forbidden"},
        {"/dump.sql", "403 Forbidden"},
        {"/site.sqlite", "403 Forbidden"},
        {"/list/debug.log", "403 Forbidden"},
        {"/server.key", "403 Forbidden"},
        {"/cert.pem", "403 Forbidden"},
        {"/keys/id_rsa", "403 Forbidden"},
        {"/keys/id_ed25519", "403 Forbidden"},
        {"/cert.p12", "403 Forbidden"},
        {"/cert.pfx", "403 Forbidden"},
        {"/dump.sql.gz", "403 Forbidden"},
        {"/data.sqlite3", "403 Forbidden"},
        {"/app.db", "403 Forbidden"},
        {"/env.bak", "403 Forbidden"},
        {"/wp-config.php~", "403 Forbidden"},
        {"/index.php.bak", "403 Forbidden"},
        {"/x.php.txt", "403 Forbidden"},
        {"/data.db-wal", "403 Forbidden"},
        {"/data.sqlite-journal", "403 Forbidden"},
        {"/keys/id_rsa.pub", "200 OK"},
        {"/assets/vendor/lib.js", "200 OK"},
        {"/missing.php", "404 Not Found"},
        {"/list/", "404 Not Found"},
        {"/alias.js", "200 OK"},
        {"/manual/index.htm", "200 OK"},
        {"/manual/", "200 OK"},
        {"/settings.txt", "403 Forbidden"},
        {"/away/outside/secret.txt", "403 Forbidden"},
        {"/app.js?v=3", "200 OK"},
        {"/docs/", "200 OK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = get(port, c.target);
        EXPECT_EQ(answer.status, QByteArray(c.status));
        if (answer.status != "200 OK") {
            EXPECT_EQ(answer.header("Content-Length"), "0");
            EXPECT_EQ(answer.header("Content-Type"), "text/plain");
        }
    }
    EXPECT_EQ(get(port, "/alias.js").body, "console.log(1)");
    EXPECT_EQ(get(port, "/docs/").body, "docs");
}

TEST_F(SiteStaticServerTest, NoCopyOfAPHPSourceOrADatabaseIsSentWhateverItsName)
{
    const QByteArray source = "<?php define('DB_PASSWORD', 'pw');";
    const QByteArray database("SQLite format 3\0rows", 20);
    struct Case
    {
        const char *name;
        QByteArray content;
        const char *status;
    };
    const Case cases[] = {
        {"#index.php#", source, "403 Forbidden"},
        {"index.php.swo", source, "403 Forbidden"},
        {"wp-config.php.save.1", source, "403 Forbidden"},
        {"index.php.1", source, "403 Forbidden"},
        {"index.php_bak", source, "403 Forbidden"},
        {"index.php.dpkg-old", source, "403 Forbidden"},
        {"index.php.2024-01-01", source, "403 Forbidden"},
        {"index.php,v", source, "403 Forbidden"},
        {"index.php ", source, "403 Forbidden"},
        {"index.php.", source, "403 Forbidden"},
        {"wp-config.bak", source, "403 Forbidden"},
        {"wp-config.old", source, "403 Forbidden"},
        {"data.db3", "x", "403 Forbidden"},
        {"data.db.bak", "x", "403 Forbidden"},
        {"data.db-wal.bak", "x", "403 Forbidden"},
        {"users.dat", database, "403 Forbidden"},
        {"logo.svg", "<?xml version=\"1.0\"?><svg/>", "200 OK"},
        {"page.html", "<p>a <?php tag shown as text</p>", "200 OK"},
        {"notes.txt", "php notes", "200 OK"},
    };
    for (const Case &c : cases) {
        write(c.name, c.content);
    }
    const auto server = serve();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray target = '/' + QUrl::toPercentEncoding(QString::fromUtf8(c.name));
        const Answer answer = get(port, target);
        EXPECT_EQ(answer.status, QByteArray(c.status));
        EXPECT_FALSE(answer.body.contains("DB_PASSWORD"));
        EXPECT_EQ(get(port, target, "HEAD").status, QByteArray(c.status));
    }
}

TEST_F(SiteStaticServerTest, AFolderAskedWithoutItsSlashIsSentToItsAddressWithTheSlash)
{
    const auto server = serve(true, true);
    struct Case
    {
        const char *target;
        const char *location;
    };
    const Case cases[] = {
        {"/docs", "/docs/"},
        {"/docs?lang=en&x=1", "/docs/?lang=en&x=1"},
        {"/manual", "/manual/"}, // through a link
        {"/list", "/list/"},     // a listing
        {"/list/sub", "/list/sub/"},
        {"/%6Cist", "/%6Cist/"}, // as the client wrote it
        {"//docs", "/docs/"},    // never to another host
        {"///list//sub", "/list//sub/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        for (const char *method : {"GET", "HEAD"}) {
            const Answer answer = get(port, c.target, method);
            EXPECT_EQ(answer.status, "301 Moved Permanently");
            EXPECT_EQ(answer.header("Location"), QByteArray(c.location));
            EXPECT_EQ(answer.header("Content-Length"), "0");
            EXPECT_TRUE(answer.body.isEmpty());
        }
    }
    // What is no public folder is answered as before, and the address with the slash is served.
    for (const char *target : {"/away", "/vendor", "/missing", "/app.js"}) {
        SCOPED_TRACE(target);
        EXPECT_NE(get(port, target).status, "301 Moved Permanently");
    }
    EXPECT_EQ(get(port, "/docs/?lang=en").body, "docs");
    EXPECT_EQ(get(port, "/").status, "200 OK");
}

TEST_F(SiteStaticServerTest, EveryAnswerIsDatedAndWebTypesTheRegistryLacksAreNamed)
{
    write("module.wasm", "\0asm");
    write("module.mjs", "export {}");
    const auto server = serve();
    for (const QByteArray &request :
         {QByteArray("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          QByteArray("GET /missing HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          QByteArray("GET /.env HTTP/1.1\r\nHost: a.test\r\n\r\n"),
          QByteArray("GET /docs HTTP/1.1\r\nHost: a.test\r\n\r\n"), QByteArray("POST / HTTP/1.1\r\n\r\n"),
          QByteArray("GET / HTTP/1.1\r\nHost: other.test\r\n\r\n"),
          QByteArray("GET /digits.txt HTTP/1.1\r\nHost: a.test\r\nRange: bytes=20-\r\n\r\n")}) {
        SCOPED_TRACE(request.toStdString());
        undated(exchange(port, request));
    }
    EXPECT_EQ(get(port, "/module.wasm").header("Content-Type"), "application/wasm");
    // Whichever JavaScript type the registry names, or the table where it names none.
    const QByteArray script = get(port, "/module.mjs").header("Content-Type");
    EXPECT_TRUE(script == "text/javascript" || script == "application/javascript") << script.toStdString();
}

TEST_F(SiteStaticServerTest, ASpecialFileIsRefusedWithoutWaitingOnIt)
{
    ASSERT_EQ(mkfifo(QFile::encodeName(root.filePath(QStringLiteral("pipe.txt"))).constData(), 0644), 0);
    const auto server = serve();
    EXPECT_EQ(get(port, "/pipe.txt").status, "403 Forbidden");
}

TEST_F(SiteStaticServerTest, UnreadableFilesAndFoldersAreForbidden)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    write("locked.txt", "x");
    ASSERT_TRUE(QFile::setPermissions(root.filePath(QStringLiteral("locked.txt")), {}));
    ASSERT_TRUE(QFile::setPermissions(root.filePath(QStringLiteral("list")), {}));
    const auto server = serve(false, true);
    EXPECT_EQ(get(port, "/locked.txt").status, "403 Forbidden");
    EXPECT_EQ(get(port, "/list/").status, "403 Forbidden");
    EXPECT_EQ(get(port, "/digits.txt").status, "200 OK");
    QFile::setPermissions(root.filePath(QStringLiteral("list")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(SiteStaticServerTest, TheSinglePageFallbackServesTheRootIndexForExtensionlessPaths)
{
    {
        const auto server = serve(true);
        const Answer page = get(port, "/dashboard/settings");
        EXPECT_EQ(page.status, "200 OK");
        EXPECT_EQ(page.body, "<h1>home</h1>");
        EXPECT_EQ(get(port, "/missing.png").status, "404 Not Found");
        EXPECT_EQ(get(port, "/list/").status, "404 Not Found") << "a folder is not sent to the fallback";
    }
    QTemporaryDir bare;
    test::writeFile(bare.filePath(QStringLiteral("other.html")), "x");
    const auto server = serve(true, false, {}, bare.path());
    EXPECT_EQ(get(port, "/dashboard").status, "403 Forbidden");
}

TEST_F(SiteStaticServerTest, AFolderListingShowsVisibleEntriesInNaturalOrderEscaped)
{
    const auto server = serve(true, true);
    const Answer listing = get(port, "/list/");
    EXPECT_EQ(listing.status, "200 OK");
    EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(
        listing.body.toStdString(),
        std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Index of /list/</title></head>"
                    "<body><h1>Index of /list/</h1><ul>"
                    "<li><a href=\"/list/a%26b.txt\">a&amp;b.txt</a></li>"
                    "<li><a href=\"/list/file2.txt\">file2.txt</a></li>"
                    "<li><a href=\"/list/file10.txt\">file10.txt</a></li>"
                    "<li><a href=\"/list/sub/\">sub/</a></li>"
                    "</ul></body></html>"));
    const Answer head = get(port, "/list/", "HEAD");
    EXPECT_EQ(head.header("Content-Length"), QByteArray::number(listing.body.size()));
    EXPECT_TRUE(head.body.isEmpty());
}

TEST_F(SiteStaticServerTest, CustomHeadersAreSortedAmongTheDefaultOne)
{
    const auto server = serve(false, false,
                              {{QStringLiteral("cache-control"), QStringLiteral("no-store")},
                               {QStringLiteral("x-content-type-options"), QStringLiteral("custom")}});
    const QByteArray raw = exchange(port, "GET /app.js HTTP/1.1\r\nHost: site.test\r\n\r\n");
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200 OK\r\nContent-Length: 14\r\nContent-Type: "));
    EXPECT_TRUE(raw.contains("\r\nConnection: close\r\nCache-Control: no-store\r\nDate: "))
        << raw.toStdString();
    EXPECT_TRUE(undated(raw).contains(
        "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: custom\r\n\r\n"))
        << raw.toStdString();
}

TEST_F(SiteStaticServerTest, RefusedCustomHeadersStopTheStartBeforeAnySocket)
{
    port = test::freeLoopbackPort();
    SiteStaticServer server(root.path(), port, false, {{QStringLiteral("Set-Cookie"), QStringLiteral("a=b")}},
                            false, hosts);
    EXPECT_THROW(server.start(), KIVError);
    EXPECT_TRUE(SitePort::isAvailable(port));
}

TEST_F(SiteStaticServerTest, ByteRangesAreAnswered)
{
    const auto server = serve();
    struct Case
    {
        const char *range;
        const char *status;
        const char *contentRange;
        const char *body;
    };
    const Case cases[] = {
        {"bytes=0-3", "206 Partial Content", "bytes 0-3/10", "0123"},
        {"bytes=7-", "206 Partial Content", "bytes 7-9/10", "789"},
        {"bytes=-2", "206 Partial Content", "bytes 8-9/10", "89"},
        {"bytes=5-100", "206 Partial Content", "bytes 5-9/10", "56789"},
        {"bytes=10-", "416 Range Not Satisfiable", "bytes */10", ""},
        {"bytes=0-1,4-5", "200 OK", "", "0123456789"},
        {"bytes=3-1", "200 OK", "", "0123456789"},
        {"items=0-1", "200 OK", "", "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        const Answer answer = get(port, "/digits.txt", "GET", QByteArray("Range: ") + c.range + "\r\n");
        EXPECT_EQ(answer.status, QByteArray(c.status));
        EXPECT_EQ(answer.header("Content-Range"), QByteArray(c.contentRange));
        EXPECT_EQ(answer.body, QByteArray(c.body));
        EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(qstrlen(c.body)));
    }
}

TEST_F(SiteStaticServerTest, IncompleteOversizedAndSlowRequestsAreClosedUnanswered)
{
    const auto server = serve();
    // Both slow clients run side by side: each is cut after the 10-second limit.
    const FileDescriptor noBlankLine = connectToLoopback(port);
    test::sendAll(noBlankLine, "GET / HTTP/1.1\r\nHost: a.test\r\n");
    const FileDescriptor bareLineFeeds = connectToLoopback(port);
    test::sendAll(bareLineFeeds, "GET / HTTP/1.1\nHost: a.test\n\n");

    const FileDescriptor oversized = connectToLoopback(port);
    test::sendAll(oversized, "GET / HTTP/1.1\r\nX-Long: " + QByteArray(40'000, 'a'));
    bool closed = false;
    EXPECT_TRUE(receiveUntilClosed(oversized, 5s, &closed).isEmpty());
    EXPECT_TRUE(closed);

    for (const FileDescriptor *client : {&noBlankLine, &bareLineFeeds}) {
        closed = false;
        EXPECT_TRUE(receiveUntilClosed(*client, 20s, &closed).isEmpty());
        EXPECT_TRUE(closed);
    }
}

TEST_F(SiteStaticServerTest, BytesAfterTheRequestHeadAreIgnoredAndTheWholeAnswerStillArrives)
{
    // Larger than one call takes, so its answer is sent by a worker from the file.
    const QByteArray large(300'000, 'x');
    write("large.bin", large);
    const auto server = serve();
    // More than the server reads with the head: the rest is still unread when it closes.
    const QByteArray body(20'000, 'b');
    struct Case
    {
        const char *target;
        QByteArray content;
    };
    const Case cases[] = {{"/app.js", "console.log(1)"}, {"/large.bin", large}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = parseAnswer(
            exchange(port, QByteArray("GET ") + c.target +
                               " HTTP/1.1\r\nHost: site.test\r\nContent-Length: 20000\r\n\r\n" + body));
        EXPECT_EQ(answer.status, "200 OK");
        EXPECT_EQ(answer.body, c.content);
    }
}

/// Whether `count` connections to `port` have been accepted and their bytes read by the server
/// (from the kernel's table: none of them holds unread bytes). Several loops accept, so a
/// request that reached one a moment after its connection can be seen after a later one.
bool hasReadConnections(quint16 port, int count)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local = QByteArray::number(port, 16).toUpper().rightJustified(4, '0').prepend(':');
    int read = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        constexpr qsizetype localField = 1;
        constexpr qsizetype stateField = 3;
        constexpr qsizetype queuesField = 4;
        if (fields.size() <= queuesField || !fields[localField].endsWith(local) ||
            fields[stateField] != "01") {
            continue;
        }
        if (!fields[queuesField].endsWith(":00000000")) {
            return false;
        }
        ++read;
    }
    return read == count;
}

TEST_F(SiteStaticServerTest, ANewClientTakesThePlaceOfTheOldestOneStillSendingItsRequest)
{
    // Too large to leave in one call, so its answer needs a worker's place.
    const QByteArray large(300'000, 'x');
    write("large.bin", large);
    const auto server = serve();
    std::vector<FileDescriptor> waiting;
    for (int index = 0; index < SiteStaticServer::largestConnectionCount; ++index) {
        waiting.push_back(connectToLoopback(port));
        test::sendAll(waiting.back(), "GET / HTTP/1.1\r\n");
    }
    // Once the server has read all 32, they hold every place: this one is answered, and the
    // oldest idle one gives up its place.
    ASSERT_TRUE(test::waitUntil(
        [this] { return hasReadConnections(port, SiteStaticServer::largestConnectionCount); }));
    const Answer answer = get(port, "/large.bin");
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(answer.body, large);
    bool closed = false;
    EXPECT_TRUE(receiveUntilClosed(waiting.front(), 5s, &closed).isEmpty());
    EXPECT_TRUE(closed);
}

TEST_F(SiteStaticServerTest, ConnectionsThatSayNothingHoldNoPlaceOfClientsThatAsk)
{
    const auto server = serve();
    // Far more connections that never send a byte than places, as any local user can open.
    constexpr int silentCount = 300;
    std::vector<FileDescriptor> silent;
    for (int index = 0; index < silentCount; ++index) {
        silent.push_back(connectToLoopback(port));
    }
    constexpr int requests = 20;
    for (int index = 0; index < requests; ++index) {
        EXPECT_EQ(get(port, "/app.js").status, "200 OK") << "request " << index;
    }
    // Each of them took a place in the waiting room from the longest silent connection, and
    // none took a worker's: the newest silent ones all still wait, unanswered and open.
    constexpr int newest = static_cast<int>(SiteStaticWaitingRoom::largestCount) - requests;
    int stillOpen = 0;
    for (auto client = silent.end() - newest; client != silent.end(); ++client) {
        pollfd entry{client->get(), POLLIN, 0};
        stillOpen += poll(&entry, 1, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(stillOpen, newest);
}

TEST_F(SiteStaticServerTest, TwiceAsManyClientsAsPlacesAreAllAnsweredInTurn)
{
    const auto server = serve();
    // Every client connects and asks before any is answered: those beyond the places wait in
    // the listening socket's queue (or retry their connection) instead of being closed.
    constexpr int clients = 2 * SiteStaticServer::largestConnectionCount;
    std::vector<FileDescriptor> connected;
    for (int index = 0; index < clients; ++index) {
        connected.push_back(connectToLoopback(port));
        test::sendAll(connected.back(), "GET /digits.txt HTTP/1.1\r\nHost: site.test\r\n\r\n");
    }
    int answered = 0;
    for (const FileDescriptor &client : connected) {
        const Answer answer = parseAnswer(receiveUntilClosed(client, 30s));
        answered += answer.status == "200 OK" && answer.body == "0123456789" ? 1 : 0;
    }
    EXPECT_EQ(answered, clients);
}

TEST_F(SiteStaticServerTest, ALargeFileAndAStretchOfItArriveByteForByte)
{
    // Larger than the bodies sent from memory, and no two 4 KB blocks alike, so a stretch sent
    // from the wrong offset shows.
    QByteArray content;
    for (int block = 0; content.size() < 3 * 1024 * 1024 + 17; ++block) {
        content.append(QByteArray::number(block).rightJustified(8, '0').repeated(512));
    }
    write("large.bin", content);
    const auto server = serve();
    struct Case
    {
        const char *label;
        QByteArray headers;
        QByteArray status;
        QByteArray body;
    };
    const qsizetype from = 100'003;
    const qsizetype to = 2'500'001;
    const Case cases[] = {
        {"whole", {}, "200 OK", content},
        {"a stretch", "Range: bytes=" + QByteArray::number(from) + '-' + QByteArray::number(to) + "\r\n",
         "206 Partial Content", content.mid(from, to - from + 1)},
        {"the end", "Range: bytes=-70000\r\n", "206 Partial Content", content.right(70'000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer = get(port, "/large.bin", "GET", c.headers);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(c.body.size()));
        EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes arrived";
    }
}

TEST_F(SiteStaticServerTest, OnlyRequestsForTheSitesOwnAndSharedNamesAreAnswered)
{
    const auto server = serve();
    const QByteArray portText = QByteArray::number(port);
    struct Case
    {
        const char *label;
        QByteArray headers;
        QByteArray status;
    };
    const Case cases[] = {
        {"own name", "Host: site.test\r\n", "200 OK"},
        {"any case, a port and a final dot", "Host: SITE.Test.:8080\r\n", "200 OK"},
        {"localhost with the port", "Host: localhost:" + portText + "\r\n", "200 OK"},
        {"loopback address", "Host: 127.0.0.1:" + portText + "\r\n", "200 OK"},
        {"IPv6 loopback", "Host: [::1]:" + portText + "\r\n", "200 OK"},
        {"a rebinding page's name", "Host: attacker.example\r\n", "421 Misdirected Request"},
        {"own name as a prefix", "Host: site.test.attacker.example\r\n", "421 Misdirected Request"},
        {"a port that is no number", "Host: site.test:x\r\n", "421 Misdirected Request"},
        {"no name", "Host: \r\n", "421 Misdirected Request"},
        {"no Host header", "", "400 Bad Request"},
        {"two Host headers", "Host: site.test\r\nHost: attacker.example\r\n", "400 Bad Request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parseAnswer(exchange(port, "GET /digits.txt HTTP/1.1\r\n" + c.headers + "\r\n")).status,
                  c.status);
    }

    // The public name of a share is answered while the share runs, and only then.
    const QByteArray shared = "GET /digits.txt HTTP/1.1\r\nHost: preview.example.com\r\n\r\n";
    EXPECT_EQ(parseAnswer(exchange(port, shared)).status, "421 Misdirected Request");
    hosts->setSharedNames({QStringLiteral("preview.example.com")});
    EXPECT_EQ(parseAnswer(exchange(port, shared)).status, "200 OK");
    hosts->setSharedNames({});
    EXPECT_EQ(parseAnswer(exchange(port, shared)).status, "421 Misdirected Request");
}

/// A blocking client with a small receive buffer that has asked for `target` and taken the
/// first bytes of the answer.
FileDescriptor startFetching(quint16 port, const QByteArray &target)
{
    FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4'096;
    setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    test::sendAll(client, "GET " + target + " HTTP/1.1\r\nHost: site.test\r\n\r\n");
    char buffer[4'096];
    EXPECT_GT(recv(client.get(), buffer, sizeof buffer, 0), 0);
    return client;
}

TEST_F(SiteStaticServerTest, SlowReadersLoseTheirPlaceAtTheDeadlineSoOthersAreServed)
{
    {
        QFile large(root.filePath(QStringLiteral("large.bin")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(32 * 1024 * 1024));
    }
    const auto server = serve();
    // Every place is taken by a client that keeps taking a little of a large file, far too
    // slowly to finish it within any wait of this test.
    std::vector<FileDescriptor> slow;
    for (int index = 0; index < SiteStaticServer::largestConnectionCount; ++index) {
        slow.push_back(startFetching(port, "/large.bin"));
    }
    std::atomic<bool> done = false;
    std::thread reader([&slow, &done] {
        char buffer[16'384];
        while (!done) {
            for (const FileDescriptor &client : slow) {
                [[maybe_unused]] const ssize_t count =
                    recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    Answer answer;
    test::waitUntil(
        [&] {
            answer = get(port, "/digits.txt");
            if (answer.status.isEmpty()) {
                std::this_thread::sleep_for(200ms);
            }
            return !answer.status.isEmpty();
        },
        std::chrono::seconds(60));
    done = true;
    reader.join();
    EXPECT_EQ(answer.status, "200 OK") << "slow readers kept every place";
}

TEST_F(SiteStaticServerTest, ATakenPortFailsTheStartAndAStopFreesIt)
{
    const auto first = serve();
    SiteStaticServer second(root.path(), port, false, {}, false, hosts);
    try {
        second.start();
        ADD_FAILURE() << "the second server started";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    first->stop();
    EXPECT_TRUE(SitePort::isAvailable(port));
    first->stop();
}

TEST_F(SiteStaticServerTest, AClientLeavingInTheMiddleOfAFileLeavesTheServerServing)
{
    {
        QFile large(root.filePath(QStringLiteral("large.bin")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(64 * 1024 * 1024));
    }
    const auto server = serve();
    for (int client = 0; client < 4; ++client) {
        const FileDescriptor leaving = connectToLoopback(port);
        test::sendAll(leaving, "GET /large.bin HTTP/1.1\r\nHost: site.test\r\n\r\n");
        char buffer[4'096];
        ASSERT_GT(recv(leaving.get(), buffer, sizeof buffer, 0), 0);
    }
    // The server writes on into closed connections; this process must still be here to ask.
    Answer answer;
    for (int attempt = 0; attempt < 100 && answer.status.isEmpty(); ++attempt) {
        answer = get(port, "/digits.txt");
    }
    EXPECT_EQ(answer.status, "200 OK");
}

bool isEstablished(const FileDescriptor &client)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(client.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_state == TCP_ESTABLISHED;
}

TEST_F(SiteStaticServerTest, ClientsThatStopReadingHoldUpNoOtherTransfer)
{
    // Too large to leave in the first burst a worker sends: the sending threads carry the rest.
    QByteArray content;
    for (int block = 0; content.size() < 12 * 1024 * 1024; ++block) {
        content.append(QByteArray::number(block).rightJustified(8, '0').repeated(512));
    }
    write("large.bin", content);
    {
        // Far more than the socket buffers of a stalled connection hold.
        QFile huge(root.filePath(QStringLiteral("huge.bin")));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(64 * 1024 * 1024));
    }
    const auto server = serve();
    std::vector<FileDescriptor> stalled;
    for (int index = 0; index < 4; ++index) {
        stalled.push_back(startFetching(port, "/huge.bin"));
    }
    // All files go out from one thread: a socket that takes nothing more must not keep it.
    std::atomic<int> complete = 0;
    std::vector<std::thread> clients;
    for (int index = 0; index < 8; ++index) {
        clients.emplace_back([this, &content, &complete] {
            const Answer answer = get(port, "/large.bin");
            complete += answer.status == "200 OK" && answer.body == content ? 1 : 0;
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(complete.load(), 8);
    // Still within their deadline: the others did not wait for it.
    for (const FileDescriptor &client : stalled) {
        EXPECT_TRUE(isEstablished(client));
    }
}

TEST_F(SiteStaticServerTest, AStopCutsTheFilesStillGoingOut)
{
    {
        QFile large(root.filePath(QStringLiteral("large.bin")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(64 * 1024 * 1024));
    }
    const auto server = serve();
    std::vector<FileDescriptor> fetching;
    for (int index = 0; index < 4; ++index) {
        fetching.push_back(startFetching(port, "/large.bin"));
    }
    server->stop();
    EXPECT_TRUE(SitePort::isAvailable(port));
    for (const FileDescriptor &client : fetching) {
        // Well before the exchange's 10-second deadline would have ended it.
        bool closed = false;
        const QByteArray rest = receiveUntilClosed(client, 5s, &closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(rest.size(), 64 * 1024 * 1024);
    }
    server->stop();
}

/// The peak resident memory of this process, in bytes.
std::int64_t peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return 0;
}

TEST_F(SiteStaticServerTest, ThirtyTwoClientsFetchALargeFileWithoutTheServerHoldingIt)
{
    constexpr std::int64_t size = 100 * 1024 * 1024;
    {
        QFile large(root.filePath(QStringLiteral("large.bin")));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_TRUE(large.resize(size));
        large.seek(size - 4);
        large.write("tail");
    }
    const auto server = serve();
    const std::int64_t before = peakResidentBytes();
    std::atomic<int> complete = 0;
    std::vector<std::thread> clients;
    for (int index = 0; index < SiteStaticServer::largestConnectionCount; ++index) {
        clients.emplace_back([this, &complete] {
            const FileDescriptor client = connectToLoopback(port);
            const QByteArray request = "GET /large.bin HTTP/1.1\r\nHost: site.test\r\n\r\n";
            if (send(client.get(), request.constData(), request.size(), MSG_NOSIGNAL) != request.size()) {
                return;
            }
            std::int64_t received = 0;
            char buffer[65'536];
            QByteArray last;
            for (;;) {
                const ssize_t count = recv(client.get(), buffer, sizeof buffer, 0);
                if (count <= 0) {
                    break;
                }
                received += count;
                last = (last + QByteArray(buffer, count)).right(4);
            }
            if (last == "tail" && received > size) {
                ++complete;
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(complete.load(), SiteStaticServer::largestConnectionCount);
    // 3.2 GB went out; the server's share of this process may grow by its buffers, not by files.
    // The address checker's allocator keeps freed buffers in quarantine, so there the bound
    // would measure the checker.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentBytes() - before, 64 * 1024 * 1024);
#else
    (void)before;
#endif
}

} // namespace
} // namespace kiv
