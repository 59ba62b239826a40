#include "core/sites/SiteRegistryDocument.h"

#include <functional>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

const QByteArray validRecord =
    R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "a", "path": "/a", "kind": "php", "port": 8100)";

/// A registry holding `records` (each a complete JSON object) and no parked folder.
QByteArray registryOf(const QByteArray &records)
{
    return R"({"parkedDirectories": [], "sites": [)" + records + "]}";
}

/// The valid record with `members` added at its end.
QByteArray recordWith(const QByteArray &members)
{
    return validRecord + ", " + members + "}";
}

QString wrongType(const char *key)
{
    return QStringLiteral("The key \u201c%1\u201d holds a value of the wrong type.").arg(QLatin1String(key));
}

TEST(SiteRegistryDocument, DecodesTheEdgesOfJsonAsTheLibraryReadsThem)
{
    using Check = std::function<void(const SiteRegistryDocument &)>;
    const auto firstSite = [](std::function<void(const Site &)> check) -> Check {
        return [check](const SiteRegistryDocument &document) {
            ASSERT_EQ(document.sites.size(), 1u);
            check(document.sites.front());
        };
    };
    const QDateTime referenceDate = QDateTime::fromMSecsSinceEpoch(978'307'200'000, Qt::UTC);
    struct Case
    {
        const char *label;
        QByteArray text;
        Check check;
    };
    const Case cases[] = {
        {"a later key replaces an earlier one",
         registryOf(recordWith(R"("port": 9000, "name": "b", "name": "c")")), firstSite([](const Site &site) {
             EXPECT_EQ(site.port, 9000);
             EXPECT_EQ(site.name, QStringLiteral("c"));
         })},
        {"a repeated header keeps its last value, even after one of the wrong type",
         registryOf(recordWith(R"("responseHeaders": {"A": 1, "B": "b", "A": "a"})")),
         firstSite([](const Site &site) {
             const std::map<QString, QString> expected{{QStringLiteral("A"), QStringLiteral("a")},
                                                       {QStringLiteral("B"), QStringLiteral("b")}};
             EXPECT_EQ(site.responseHeaders, expected);
         })},
        {"escapes in keys and texts",
         registryOf(recordWith(R"("p\u0061th": "\/x\/y", "group": "caf\u00e9 \ud83d\ude00 \"q\" \\ \t")")),
         firstSite([](const Site &site) {
             EXPECT_EQ(site.path, QStringLiteral("/x/y"));
             EXPECT_EQ(site.group, QStringLiteral("caf\u00e9 \U0001F600 \"q\" \\ \t"));
         })},
        {"raw UTF-8 and an escaped NUL", registryOf(recordWith("\"name\": \"\xC3\xA9t\xC3\xA9\\u0000!\"")),
         firstSite([](const Site &site) {
             EXPECT_EQ(site.name, QString(QStringLiteral("\u00e9t\u00e9") + QChar(0) + QLatin1Char('!')));
         })},
        {"the most negative port and a tiny date",
         registryOf(recordWith(R"("port": -9223372036854775808, "createdAt": 1e-400)")),
         firstSite([referenceDate](const Site &site) {
             EXPECT_EQ(site.port, std::numeric_limits<std::int64_t>::min());
             EXPECT_EQ(site.createdAt, referenceDate);
         })},
        {"a whole number as a date", registryOf(recordWith(R"("createdAt": 86400)")),
         firstSite(
             [referenceDate](const Site &site) { EXPECT_EQ(site.createdAt, referenceDate.addDays(1)); })},
        {"null members count as absent",
         registryOf(recordWith(R"("aliases": ["x"], "aliases": null, "group": null)")),
         firstSite([](const Site &site) {
             EXPECT_EQ(site.aliases, QStringList{QStringLiteral("x")});
             EXPECT_EQ(site.group, std::nullopt);
         })},
        {"unknown members of any depth are passed over",
         registryOf(recordWith("\"later\": " + QByteArray(20'000, '[') + QByteArray(20'000, ']'))),
         firstSite([](const Site &site) { EXPECT_EQ(site.name, QStringLiteral("a")); })},
        {"a byte order mark and two lists of sites, of which the last counts",
         "\xEF\xBB\xBF"
         R"({"sites": [)" +
             recordWith(R"("name": "one")") + R"(], "parkedDirectories": [], "sites": [)" +
             recordWith(R"("name": "two")") + "]}\n",
         [](const SiteRegistryDocument &document) {
             ASSERT_EQ(document.sites.size(), 1u);
             EXPECT_EQ(document.sites[0].name, QStringLiteral("two"));
         }},
        {"zeros after the text, as a crash can leave them", registryOf("") + QByteArray(16, '\0'),
         [](const SiteRegistryDocument &document) { EXPECT_TRUE(document.sites.empty()); }},
        {"folders and flags around the sites",
         R"({"automaticStartupDisabledFolders": ["\/b", "\/a"], "defaultProjectFolderConfigured": true, )"
         R"("excludedPaths": ["\/e"], "parkedDirectories": ["file:\/\/\/p%20q\/"], "sites": []})",
         [](const SiteRegistryDocument &document) {
             EXPECT_EQ(document.parkedDirectories, QStringList{QStringLiteral("/p q")});
             EXPECT_EQ(document.excludedPaths, std::set<QString>{QStringLiteral("/e")});
             EXPECT_EQ(document.automaticStartupDisabledFolders,
                       (std::set<QString>{QStringLiteral("/a"), QStringLiteral("/b")}));
             EXPECT_TRUE(document.defaultProjectFolderConfigured);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.check(SiteRegistryDocument::decode(c.text));
        } catch (const KIVError &error) {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST(SiteRegistryDocument, RefusesWithTheFirstFaultInTheText)
{
    const QString invalid = QStringLiteral("sites.json is not valid JSON.");
    struct Case
    {
        const char *label;
        QByteArray text;
        QString error;
    };
    const Case cases[] = {
        {"a fault of a record before broken JSON",
         R"({"sites": [)" + recordWith(R"("kind": "rails")") + "], !!",
         QStringLiteral("\u201crails\u201d is not a site kind.")},
        {"broken JSON before a fault of a record", R"({"sites": [{"kind": "php" "port": "x"}]})", invalid},
        {"a fault inside a list before broken JSON after it",
         R"({"sites": [)" + validRecord + R"(, "aliases": [1]} x)", wrongType("aliases")},
        {"broken JSON inside a list of the wrong type",
         R"({"sites": [)" + validRecord + R"(, "aliases": [1, }]})", invalid},
        {"an earlier duplicate of the wrong type", registryOf(recordWith(R"("port": "8100", "port": 8100)")),
         wrongType("port")},
        {"a port beyond 64 bits", registryOf(recordWith(R"("port": 18446744073709551616)")),
         wrongType("port")},
        {"a port beyond signed 64 bits", registryOf(recordWith(R"("port": 9223372036854775808)")),
         wrongType("port")},
        {"a port with an exponent", registryOf(recordWith(R"("port": 1e2)")), wrongType("port")},
        {"a port with a fraction", registryOf(recordWith(R"("port": 8100.0)")), wrongType("port")},
        {"a number too large for a double", registryOf(recordWith(R"("createdAt": 1e400)")), invalid},
        {"a date beyond the calendar", registryOf(recordWith(R"("createdAt": 99999999999999999999)")),
         QStringLiteral("A stored date is out of range.")},
        {"a leading zero", registryOf(recordWith(R"("phpWorkers": 04)")), invalid},
        {"a lone high surrogate", registryOf(recordWith(R"("name": "\ud83d")")), invalid},
        {"a lone low surrogate", registryOf(recordWith(R"("name": "\ude00x")")), invalid},
        {"an overlong UTF-8 form", registryOf(recordWith("\"name\": \"\xC0\xAF\"")), invalid},
        {"a UTF-8 surrogate", registryOf(recordWith("\"name\": \"\xED\xA0\x80\"")), invalid},
        {"a raw control character", registryOf(recordWith("\"name\": \"a\tb\"")), invalid},
        {"invalid UTF-8 in an unknown member", registryOf(recordWith("\"later\": \"\xFF\"")), invalid},
        {"a half byte order mark", "\xEF\xBB{\"sites\": [], \"parkedDirectories\": []}", invalid},
        {"a comma before the end", R"({"sites": [], "parkedDirectories": [],})", invalid},
        {"text after the registry", R"({"sites": [], "parkedDirectories": []} {})", invalid},
        {"a text at the top", R"("sites")", QStringLiteral("The site registry is not a JSON object.")},
        {"null among the sites", R"({"sites": [null], "parkedDirectories": []})",
         QStringLiteral("A site record is not a JSON object.")},
        {"a list among the sites", R"({"sites": [[!!]], "parkedDirectories": []})",
         QStringLiteral("A site record is not a JSON object.")},
        {"sites as an object, before its broken text", R"({"sites": {!!}})", wrongType("sites")},
        {"sites only null", R"({"sites": null, "parkedDirectories": []})",
         QStringLiteral("The required key \u201csites\u201d is missing.")},
        {"parked folders replaced by null",
         R"({"parkedDirectories": ["file:\/\/\/a\/"], "sites": [], "parkedDirectories": null})",
         QStringLiteral("The required key \u201cparkedDirectories\u201d is missing.")},
        {"a parked folder that is not a file address",
         R"({"parkedDirectories": ["http:\/\/a\/"], "sites": []})",
         QStringLiteral("\"http://a/\" is not a file address.")},
        {"a record without its identifier",
         registryOf(R"({"name": "a", "path": "/a", "kind": "php", "port": 8100})"),
         QStringLiteral("The required key \u201cid\u201d is missing.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            SiteRegistryDocument::decode(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), c.error);
        }
    }
}

/// A site with every stored field set, its texts holding what a writer must escape or keep.
Site siteWithEveryField()
{
    Site site;
    site.id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    site.name = QStringLiteral("Caf\u00e9 \"Blog\" \\ / \b\f\n\r\t \u0001\u001f\u007f \U0001F600");
    site.path = QStringLiteral("/home/u/Projects/caf\u00e9 blog");
    site.kind = SiteKind::proxy;
    site.port = 9'223'372'036'854'775'807;
    site.phpVersion = QStringLiteral("8.3");
    site.nodeVersion = QStringLiteral("22");
    site.isFavorite = true;
    site.aliases = {QStringLiteral("a.test"), QStringLiteral("b/c.test"), QString()};
    site.proxyTarget = QStringLiteral("http://127.0.0.1:3000/");
    site.certificateSource = SiteCertificateSource::custom;
    site.localHost = QStringLiteral("127.0.0.1");
    site.httpsEnabled = true;
    site.httpsPort = -1;
    site.nodeScript = QStringLiteral("start ") + QChar(char16_t(0xD83D)); // a lone surrogate
    site.createdAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000 + 725'846'400'500, Qt::UTC);
    site.customDocumentRoot = QStringLiteral("web/public");
    site.frontController = QStringLiteral("app.php");
    site.spaFallback = true;
    site.responseHeaders = {{QStringLiteral("X-\"B\"/\u00e9"), QStringLiteral("2")},
                            {QStringLiteral("X-A"), QString()}};
    site.directoryListing = true;
    site.group = QStringLiteral("\u00dcber \u6f22\u5b57");
    site.phpWorkers = 0;
    site.debugEnabled = true;
    site.automaticDebugging = true;
    site.detectPhpStormBreakpoints = true;
    site.profileEnabled = true;
    site.debugExtensionPath = QStringLiteral("/x/xdebug.so");
    site.spxEnabled = true;
    site.spxExtensionPath = QStringLiteral("/x/spx.so");
    return site;
}

/// A site with only the required fields and a date at the edge of each number form.
Site plainSite(const char *id, std::int64_t port, qint64 millisecondsSince2001)
{
    Site site;
    site.id = QUuid::fromString(QLatin1String(id));
    site.name = QStringLiteral("plain");
    site.path = QStringLiteral("/p");
    site.port = port;
    site.createdAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000 + millisecondsSince2001, Qt::UTC);
    return site;
}

TEST(SiteRegistryDocument, WritesTheSameBytesForEveryFieldAndEscape)
{
    SiteRegistryDocument document;
    document.sites = {
        siteWithEveryField(),
        plainSite("00000000-0000-0000-0000-000000000001", 0, 0),
        plainSite("ABCDEF01-2345-6789-ABCD-EF0123456789", -8100, -63'113'904'000'000),
        plainSite("abcdef01-2345-6789-abcd-ef0123456789", 1, 1),
        plainSite("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 65'535, 252'423'993'599'999),
    };
    document.parkedDirectories = {QStringLiteral("/home/u/My Sites"), QStringLiteral("/home/u/caf\u00e9/"),
                                  QStringLiteral("/")};
    document.excludedPaths = {QStringLiteral("/home/u/My Sites/old"), QStringLiteral("/b\"\\")};
    document.automaticStartupDisabledFolders = {QStringLiteral("/home/u/slow")};
    document.defaultProjectFolderConfigured = true;

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("sites.json"));
    document.write(path);
    QFile file(path);
    QFile golden(QStringLiteral(KIV_SITES_GOLDEN_DIR "/sites.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), golden.readAll());

    SiteRegistryDocument empty;
    empty.write(path);
    QFile emptyFile(path);
    ASSERT_TRUE(emptyFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(
        emptyFile.readAll(),
        QByteArray("{\n  \"automaticStartupDisabledFolders\": [],\n  \"defaultProjectFolderConfigured\": "
                   "false,\n  \"excludedPaths\": [],\n  \"parkedDirectories\": [],\n  \"sites\": []\n}\n"));
}

/// A registry in the stored form with members this version does not know, at the file's top and
/// end and inside a site record, nested values among them.
const QByteArray registryWithUnknownMembers = R"({
  "aaFirst": "kept",
  "automaticStartupDisabledFolders": [],
  "defaultProjectFolderConfigured": false,
  "excludedPaths": [],
  "formatVersion": 1,
  "parkedDirectories": [],
  "sites": [
    {
      "aliases": [],
      "automaticDebugging": false,
      "bNew": [
        1,
        {
          "deep": null
        },
        []
      ],
      "certificateSource": "generated",
      "createdAt": 725846400.5,
      "debugEnabled": false,
      "detectPhpStormBreakpoints": false,
      "directoryListing": false,
      "frontController": "index.php",
      "httpsEnabled": false,
      "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "isFavorite": false,
      "kind": "php",
      "localHost": "localhost",
      "name": "Blog",
      "nodeScript": "dev",
      "path": "\/a",
      "phpWorkers": 4,
      "port": 8100,
      "profileEnabled": false,
      "responseHeaders": {},
      "spaFallback": false,
      "spxEnabled": false,
      "zNull": null
    }
  ],
  "zzLast": {
    "url": "https:\/\/x"
  }
}
)";

TEST(SiteRegistryDocument, WritesBackMembersItDoesNotKnowWhereTheyStood)
{
    const SiteRegistryDocument document = SiteRegistryDocument::decode(registryWithUnknownMembers);
    EXPECT_FALSE(document.isFromNewerVersion);
    ASSERT_EQ(document.sites.size(), 1u);
    EXPECT_FALSE(document.sites.front().unknownMembers.empty());
    // They count in a comparison, and a copy keeps them: a save writes copies of the records.
    Site without = document.sites.front();
    without.unknownMembers = UnknownMembers();
    EXPECT_NE(without, document.sites.front());
    const SiteRegistryDocument copy = document;
    EXPECT_EQ(copy.sites, document.sites);

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("sites.json"));
    copy.write(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), registryWithUnknownMembers.toStdString());
}

TEST(SiteRegistryDocument, TellsAFileOfANewerFormat)
{
    const auto withVersion = [](const QByteArray &version) {
        return R"({"formatVersion": )" + version + R"(, "parkedDirectories": [], "sites": []})";
    };
    EXPECT_FALSE(SiteRegistryDocument::decode(registryOf("")).isFromNewerVersion);
    EXPECT_FALSE(SiteRegistryDocument::decode(withVersion("1")).isFromNewerVersion);
    EXPECT_TRUE(SiteRegistryDocument::decode(withVersion("2")).isFromNewerVersion);
    EXPECT_TRUE(SiteRegistryDocument::decode(withVersion("1.5")).isFromNewerVersion);
    try {
        (void)SiteRegistryDocument::decode(withVersion(R"("2")"));
        ADD_FAILURE() << "a format version as text was read";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), wrongType("formatVersion"));
    }
}

} // namespace
} // namespace kiv
