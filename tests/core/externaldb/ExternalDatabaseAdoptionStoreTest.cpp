#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"

#include <sys/stat.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString unreadable =
    u"KIV couldn’t read database-adoption.json. Existing databases are still available through Connect "
    u"Existing "
    u"Database in Services. Repair that preferences file before saving adoption choices."_s;
const QString unsaved =
    u"KIV couldn’t save this database adoption choice. Your database servers and data are unchanged."_s;

ExternalDatabaseConnection server(std::int64_t port, ServiceKind kind = ServiceKind::mysql,
                                  QString host = u"127.0.0.1"_s, std::optional<QString> socket = std::nullopt)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Server %1"_s.arg(port), kind,
                                            std::move(host), port, std::move(socket), std::nullopt,
                                            std::nullopt, u"Other"_s);
}

/// What `sha256sum` prints for `text`, independently of our own digest code.
QString sha256sum(const QString &text)
{
    QProcess process;
    process.start(u"sha256sum"_s, {});
    process.write(text.toUtf8());
    process.closeWriteChannel();
    process.waitForFinished(10'000);
    return QString::fromLatin1(process.readAllStandardOutput()).section(u' ', 0, 0);
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QString hexFingerprint(int n)
{
    return QString::number(n, 16).rightJustified(64, u'0');
}

QByteArray manifest(const QStringList &postponed, const QStringList &adopted, int version = 1)
{
    nlohmann::json adoptions = nlohmann::json::array();
    for (const QString &fingerprint : adopted) {
        adoptions.push_back({{"adoptedAt", 790000000.5},
                             {"endpointFingerprint", fingerprint.toStdString()},
                             {"serviceID", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}});
    }
    nlohmann::json list = nlohmann::json::array();
    for (const QString &fingerprint : postponed) {
        list.push_back(fingerprint.toStdString());
    }
    return QByteArray::fromStdString(
        nlohmann::json{{"schemaVersion", version}, {"postponed", list}, {"adoptions", adoptions}}.dump(2));
}

QStringList fingerprints(int from, int count)
{
    QStringList list;
    for (int i = from; i < from + count; ++i) {
        list << hexFingerprint(i);
    }
    return list;
}

unsigned adoptionModeOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

QStringList leftoverTemporaries(const QString &root)
{
    return QDir(root).entryList({u".database-adoption*"_s}, QDir::Files | QDir::Hidden);
}

/// A discovery whose calls the test counts, fails, or holds until it lets them go. A held call
/// returns its result even when cancelled, the worst a discovery may do.
struct FakeDiscovery
{
    int calls = 0;
    bool fails = false;
    bool holds = false;
    int released = 0;
    std::vector<std::vector<ExternalDatabaseConnection>> results; ///< per call; the last one repeats
    std::set<std::int64_t> lastPorts;
    QStringList lastRoots;
};

QCoro::Task<std::vector<ExternalDatabaseConnection>>
discoverFake(std::shared_ptr<FakeDiscovery> fake, std::set<std::int64_t> ports, QStringList roots)
{
    const int call = fake->calls++;
    fake->lastPorts = ports;
    fake->lastRoots = roots;
    while (fake->holds && fake->released <= call) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    if (fake->fails) {
        throw KIVError(u"The process table could not be read."_s);
    }
    co_return fake->results.empty() ? std::vector<ExternalDatabaseConnection>{}
                                    : fake->results[std::min<std::size_t>(call, fake->results.size() - 1)];
}

ExternalDatabaseAdoptionStore::Discovery discovery(const std::shared_ptr<FakeDiscovery> &fake)
{
    return [fake](std::set<std::int64_t> ports, QStringList roots, CancellationToken) {
        return discoverFake(fake, std::move(ports), std::move(roots));
    };
}

void scan(ExternalDatabaseAdoptionStore &store, std::set<std::int64_t> ports = {},
          std::optional<std::set<QUuid>> managed = std::nullopt, bool force = false,
          std::vector<ExternalDatabaseConnection> saved = {})
{
    test::awaitWithin(store.scan(std::move(ports), std::move(saved), std::move(managed), force));
}

std::vector<std::int64_t> portsOf(const std::vector<ExternalDatabaseConnection> &connections)
{
    std::vector<std::int64_t> ports;
    for (const ExternalDatabaseConnection &connection : connections) {
        ports.push_back(connection.port);
    }
    return ports;
}

TEST(ExternalDatabaseAdoptionStore, FingerprintIsTheDigestOfEngineAndEndpoint)
{
    QTemporaryDir folder;
    const QString real = QDir(folder.path()).canonicalPath() + u"/mysql.sock"_s;
    writeFile(real, {});
    ASSERT_TRUE(QFile::link(real, folder.filePath(u"link.sock"_s)));
    struct Case
    {
        const char *label;
        ExternalDatabaseConnection connection;
        QString hashed;
    };
    const Case cases[] = {
        {"mysql on tcp", server(3306), u"mysql|tcp:loopback:3306"_s},
        {"mariadb shares the family", server(3306, ServiceKind::mariaDB), u"mysql|tcp:loopback:3306"_s},
        {"host text is ignored", server(3306, ServiceKind::mysql, u"localhost"_s),
         u"mysql|tcp:loopback:3306"_s},
        {"ipv6 loopback", server(3306, ServiceKind::mariaDB, u"::1"_s), u"mysql|tcp:loopback:3306"_s},
        {"postgres socket folder with port", server(5432, ServiceKind::postgresql, u"localhost"_s, u"/tmp"_s),
         u"postgresql|socket:/tmp:5432"_s},
        {"second postgres in that folder", server(5433, ServiceKind::postgresql, u"localhost"_s, u"/tmp/"_s),
         u"postgresql|socket:/tmp:5433"_s},
        {"mysql socket without port",
         server(3307, ServiceKind::mariaDB, u"localhost"_s, u"/tmp/./mysql.sock"_s),
         u"mysql|socket:/tmp/mysql.sock"_s},
        {"socket through a link",
         server(3306, ServiceKind::mysql, u"localhost"_s, folder.filePath(u"link.sock"_s)),
         u"mysql|socket:"_s + real},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ExternalDatabaseAdoptionStore::fingerprint(c.connection), sha256sum(c.hashed));
    }
}

TEST(ExternalDatabaseAdoptionStore, DamagedFileIsReportedAndNeverRewritten)
{
    struct Case
    {
        const char *label;
        std::function<void(const QString &path)> make;
    };
    const Case cases[] = {
        {"empty", [](const QString &path) { writeFile(path, {}); }},
        {"one byte too large",
         [](const QString &path) { writeFile(path, manifest({}, {}).leftJustified(1'000'001, ' ')); }},
        {"schema version 2", [](const QString &path) { writeFile(path, manifest({}, {}, 2)); }},
        {"missing key",
         [](const QString &path) { writeFile(path, R"({"schemaVersion": 1, "postponed": []})"); }},
        {"2001 entries",
         [](const QString &path) {
             writeFile(path, manifest(fingerprints(0, 1001), fingerprints(2000, 1000)));
         }},
        {"postponed twice",
         [](const QString &path) {
             writeFile(path, manifest({hexFingerprint(1), hexFingerprint(1)}, {}));
         }},
        {"two receipts of one server",
         [](const QString &path) {
             writeFile(path, manifest({}, {hexFingerprint(1), hexFingerprint(1)}));
         }},
        {"upper case",
         [](const QString &path) { writeFile(path, manifest({hexFingerprint(0xabc).toUpper()}, {})); }},
        {"63 characters",
         [](const QString &path) { writeFile(path, manifest({hexFingerprint(1).mid(1)}, {})); }},
        {"bad service id",
         [](const QString &path) {
             writeFile(path, manifest({}, {hexFingerprint(1)}).replace("e621e1f8-c36c", "not-a-uuid"));
         }},
        {"symbolic link",
         [](const QString &path) {
             writeFile(path + u".real"_s, manifest({}, {}));
             QFile::link(path + u".real"_s, path);
         }},
        {"folder", [](const QString &path) { QDir().mkpath(path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir root;
        const QString path = root.filePath(u"database-adoption.json"_s);
        c.make(path);
        const QByteArray before = bytesOf(path);
        auto fake = std::make_shared<FakeDiscovery>();
        fake->results = {{server(3310)}};
        ExternalDatabaseAdoptionStore store(DataRoot(root.path()), discovery(fake));
        EXPECT_EQ(store.lastError(), unreadable);

        // Scans still work, but nothing is offered and no choice can be saved.
        scan(store);
        EXPECT_EQ(portsOf(store.candidates()), std::vector<std::int64_t>{3310});
        EXPECT_TRUE(store.automaticCandidates().empty());
        EXPECT_EQ(store.lastError(), unreadable);
        EXPECT_EQ(test::outcome([&] { store.postpone({server(3310)}); }), unreadable);
        EXPECT_EQ(test::outcome([&] { store.adopted(server(3310), QUuid::createUuid()); }), unreadable);
        EXPECT_EQ(bytesOf(path), before);
        EXPECT_EQ(QFileInfo(path).isSymLink(), QString(c.label) == u"symbolic link"_s);
        EXPECT_TRUE(leftoverTemporaries(root.path()).isEmpty());
    }
}

TEST(ExternalDatabaseAdoptionStore, AcceptsFilesAtTheLimits)
{
    struct Case
    {
        const char *label;
        QByteArray bytes;
        std::size_t postponed;
        std::size_t receipts;
    };
    QByteArray extraKeys = manifest({hexFingerprint(1)}, {hexFingerprint(2)});
    extraKeys.replace("\"schemaVersion\"", "\"comment\": \"kept\", \"schemaVersion\"");
    const Case cases[] = {
        {"exactly 1,000,000 bytes", manifest({hexFingerprint(1)}, {}).leftJustified(1'000'000, ' '), 1, 0},
        {"exactly 2000 entries", manifest(fingerprints(0, 1000), fingerprints(5000, 1000)), 1000, 1000},
        {"extra keys", extraKeys, 1, 1},
        {"postponed and adopted", manifest({hexFingerprint(7)}, {hexFingerprint(7)}), 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir root;
        writeFile(root.filePath(u"database-adoption.json"_s), c.bytes);
        ExternalDatabaseAdoptionStore store(DataRoot(root.path()),
                                            discovery(std::make_shared<FakeDiscovery>()));
        EXPECT_EQ(store.lastError(), std::nullopt);
        EXPECT_EQ(store.adoptionReceipts().size(), c.receipts);
    }
}

TEST(ExternalDatabaseAdoptionStore, SavesChoicesPrivatelyInSortedOrder)
{
    QTemporaryDir parent;
    const QString root = parent.filePath(u"missing/root"_s);
    auto fake = std::make_shared<FakeDiscovery>();
    fake->results = {{server(3310), server(3311), server(5433, ServiceKind::postgresql)}};
    ExternalDatabaseAdoptionStore store{DataRoot(root), discovery(fake)};
    EXPECT_EQ(store.lastError(), std::nullopt);
    scan(store);
    EXPECT_EQ(fake->lastRoots, QStringList{root});

    // Postponed servers stay candidates but are no longer offered.
    store.postpone({server(3311), server(5433, ServiceKind::postgresql)});
    EXPECT_EQ(portsOf(store.candidates()), (std::vector<std::int64_t>{3310, 3311, 5433}));
    EXPECT_EQ(portsOf(store.automaticCandidates()), std::vector<std::int64_t>{3310});

    // Adopting a postponed server takes it off the postponed list; adopting again keeps the newer.
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    store.adopted(server(3310, ServiceKind::mariaDB), first);
    store.adopted(server(3311, ServiceKind::mysql, u"localhost"_s), QUuid::createUuid());
    store.adopted(server(3311), second);
    ASSERT_EQ(store.adoptionReceipts().size(), 2u);
    EXPECT_EQ(store.adoptionReceipts().back().serviceID, second);
    EXPECT_TRUE(store.candidates().size() == 1 && store.candidates().front().port == 5433);

    // Postponing an adopted server adds nothing, yet the file is written.
    const QString path = root + u"/database-adoption.json"_s;
    QFile::remove(path);
    store.postpone({server(3310)});

    const QByteArray bytes = bytesOf(path);
    const nlohmann::json json = nlohmann::json::parse(bytes.toStdString());
    const QString pg = ExternalDatabaseAdoptionStore::fingerprint(server(5433, ServiceKind::postgresql));
    EXPECT_EQ(json.at("postponed"), nlohmann::json::array({pg.toStdString()}));
    EXPECT_EQ(json.at("schemaVersion"), 1);
    ASSERT_EQ(json.at("adoptions").size(), 2u);
    EXPECT_EQ(json.at("adoptions")[0].at("serviceID"),
              first.toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_TRUE(json.at("adoptions")[1].at("adoptedAt").is_number());
    EXPECT_LT(bytes.indexOf("\"adoptions\""), bytes.indexOf("\"postponed\""));
    EXPECT_LT(bytes.indexOf("\"postponed\""), bytes.indexOf("\"schemaVersion\""));
    EXPECT_LT(bytes.indexOf("\"adoptedAt\""), bytes.indexOf("\"endpointFingerprint\""));
    EXPECT_LT(bytes.indexOf("\"endpointFingerprint\""), bytes.indexOf("\"serviceID\""));
    EXPECT_EQ(adoptionModeOf(path), 0600u);
    EXPECT_EQ(adoptionModeOf(root), 0700u);
    EXPECT_TRUE(leftoverTemporaries(root).isEmpty());

    // A new store reads the same choices back.
    ExternalDatabaseAdoptionStore again{DataRoot(root), discovery(fake)};
    EXPECT_EQ(again.adoptionReceipts().size(), 2u);
    EXPECT_EQ(again.adoptionReceipts().front().serviceID, first);
}

TEST(ExternalDatabaseAdoptionStore, FailedSaveChangesNothing)
{
    QTemporaryDir root;
    const QString path = root.filePath(u"database-adoption.json"_s);
    writeFile(path, manifest(fingerprints(0, 1999), {}));
    const QByteArray full = bytesOf(path);
    ExternalDatabaseAdoptionStore store(DataRoot(root.path()), discovery(std::make_shared<FakeDiscovery>()));

    // One more postponed server would be 2001 choices.
    EXPECT_EQ(test::outcome([&] { store.postpone({server(3310)}); }), u"ok"_s);
    const QByteArray saved = bytesOf(path);
    EXPECT_NE(saved, full);
    EXPECT_EQ(test::outcome([&] { store.postpone({server(3311)}); }), unsaved);
    EXPECT_EQ(store.lastError(), unsaved);
    EXPECT_EQ(bytesOf(path), saved);
    EXPECT_TRUE(leftoverTemporaries(root.path()).isEmpty());

    // An invalid connection is refused before anything is saved, and the message stays.
    EXPECT_EQ(test::outcome([&] { store.adopted(server(0), QUuid::createUuid()); }),
              u"Enter a port between 1 and 65535."_s);
    EXPECT_EQ(store.lastError(), unsaved);

    // A system error: the data root is no longer a folder.
    ASSERT_TRUE(QDir(root.path()).removeRecursively());
    writeFile(root.path(), "in the way");
    EXPECT_EQ(test::outcome([&] { store.adopted(server(3310), QUuid::createUuid()); }), unsaved);
    EXPECT_TRUE(store.adoptionReceipts().empty());
    QFile::remove(root.path());
}

TEST(ExternalDatabaseAdoptionStore, ScansOnceUntilForcedOrFailed)
{
    QTemporaryDir root;
    auto fake = std::make_shared<FakeDiscovery>();
    std::vector<ExternalDatabaseConnection> many;
    for (int port = 10000; port < 10600; ++port) {
        many.push_back(server(port));
    }
    many.insert(many.begin(), {server(3306), server(3306, ServiceKind::mariaDB, u"localhost"_s), server(3399),
                               server(3400, ServiceKind::mysql, u"example.com"_s)});
    fake->results = {{}, many};
    fake->fails = true;
    ExternalDatabaseAdoptionStore store(DataRoot(root.path()), discovery(fake));

    scan(store, {3399});
    EXPECT_EQ(
        store.lastError(),
        u"KIV couldn’t look for existing database servers. You can still connect to one from Services."_s);
    EXPECT_FALSE(store.isScanning());

    fake->fails = false;
    scan(store, {3399});
    EXPECT_EQ(fake->calls, 2);
    EXPECT_EQ(store.lastError(), std::nullopt);
    // The first of two servers with one fingerprint is kept; excluded and invalid ones are not.
    ASSERT_EQ(store.candidates().size(), 500u);
    EXPECT_EQ(store.candidates().front().kind, ServiceKind::mysql);
    EXPECT_EQ(store.candidates()[1].port, 10000);
    EXPECT_EQ(fake->lastPorts, std::set<std::int64_t>{3399});

    // A later exclusion applies to the held result without a new discovery.
    scan(store, {3306, 10000});
    EXPECT_EQ(fake->calls, 2);
    EXPECT_EQ(store.candidates().front().port, 10001);

    scan(store, {}, std::nullopt, true);
    EXPECT_EQ(fake->calls, 3);
}

TEST(ExternalDatabaseAdoptionStore, OverlappingScansApplyOnlyTheNewest)
{
    QTemporaryDir root;
    auto fake = std::make_shared<FakeDiscovery>();
    fake->holds = true;
    fake->results = {{server(3310)}, {server(3311)}};
    ExternalDatabaseAdoptionStore store(DataRoot(root.path()), discovery(fake));

    QCoro::Task<> first = store.scan({}, {}, std::nullopt, false);
    EXPECT_TRUE(store.isScanning());
    // A second ordinary scan returns at once without starting discovery again.
    scan(store);
    EXPECT_EQ(fake->calls, 1);

    QCoro::Task<> forced = store.scan({}, {}, std::nullopt, true);
    EXPECT_EQ(fake->calls, 2);
    fake->released = 1; // the replaced scan delivers its result anyway
    test::awaitWithin(std::move(first));
    EXPECT_TRUE(store.candidates().empty());
    EXPECT_TRUE(store.isScanning());

    fake->released = 2;
    test::awaitWithin(std::move(forced));
    EXPECT_EQ(portsOf(store.candidates()), std::vector<std::int64_t>{3311});
    EXPECT_FALSE(store.isScanning());

    // A cancelled scan leaves the store unscanned, so the next one runs discovery again.
    QCoro::Task<> third = store.scan({}, {}, std::nullopt, true);
    store.cancelScan();
    EXPECT_FALSE(store.isScanning());
    fake->released = 3;
    test::awaitWithin(std::move(third));
    EXPECT_EQ(portsOf(store.candidates()), std::vector<std::int64_t>{3311});
    fake->holds = false;
    scan(store);
    EXPECT_EQ(fake->calls, 4);
}

TEST(ExternalDatabaseAdoptionStore, ReceiptsHideServersOfManagedServicesOnly)
{
    QTemporaryDir root;
    const QUuid service = QUuid::createUuid();
    auto fake = std::make_shared<FakeDiscovery>();
    fake->results = {{server(3310), server(3311), server(3312)}};
    ExternalDatabaseAdoptionStore store(DataRoot(root.path()), discovery(fake));
    store.adopted(server(3310), service);

    // Before the managed services are known every receipt hides its server.
    scan(store);
    EXPECT_EQ(portsOf(store.candidates()), (std::vector<std::int64_t>{3311, 3312}));
    scan(store, {}, std::set<QUuid>{QUuid::createUuid()});
    EXPECT_EQ(portsOf(store.candidates()), (std::vector<std::int64_t>{3310, 3311, 3312}));
    scan(store, {}, std::set<QUuid>{service});
    EXPECT_EQ(portsOf(store.candidates()), (std::vector<std::int64_t>{3311, 3312}));

    // Saved connections, given to a scan or reported one by one, are neither candidates nor offered.
    scan(store, {}, std::set<QUuid>{service}, false, {server(3311, ServiceKind::mysql, u"localhost"_s)});
    EXPECT_EQ(portsOf(store.candidates()), std::vector<std::int64_t>{3312});
    store.connected(server(3312));
    store.connected(server(0));
    EXPECT_TRUE(store.candidates().empty());
    EXPECT_TRUE(store.automaticCandidates().empty());
}

} // namespace
} // namespace kiv
