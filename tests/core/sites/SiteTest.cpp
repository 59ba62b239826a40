#include "core/sites/Site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

nlohmann::json minimalRecord()
{
    return {{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
            {"name", "Blog"},
            {"path", "/home/a/blog"},
            {"kind", "laravel"},
            {"port", 8100}};
}

TEST(Site, DecodesAMinimalRecordWithEveryDefault)
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const Site site = minimalRecord().get<Site>();
    EXPECT_EQ(site.id.toString(QUuid::WithoutBraces), QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_EQ(site.kind, SiteKind::laravel);
    EXPECT_EQ(site.localHost, QStringLiteral("localhost"));
    EXPECT_EQ(site.nodeScript, QStringLiteral("dev"));
    EXPECT_EQ(site.frontController, QStringLiteral("index.php"));
    EXPECT_EQ(site.phpWorkers, 4);
    EXPECT_EQ(site.certificateSource, SiteCertificateSource::generated);
    EXPECT_FALSE(site.phpVersion || site.httpsPort || site.customDocumentRoot);
    EXPECT_TRUE(site.aliases.isEmpty() && site.responseHeaders.empty());
    EXPECT_GE(site.createdAt, before);
    EXPECT_LE(site.createdAt, QDateTime::currentDateTimeUtc());

    nlohmann::json withNulls = minimalRecord();
    withNulls["phpWorkers"] = nullptr;
    withNulls["aliases"] = nullptr;
    withNulls["somethingNew"] = {{"nested", nlohmann::json::array({1, "two"})}};
    const Site lenient = withNulls.get<Site>();
    EXPECT_EQ(lenient.phpWorkers, 4);
    EXPECT_TRUE(lenient.aliases.isEmpty());
}

TEST(Site, RefusesMissingKeysWrongTypesAndUnknownRawValues)
{
    struct Case
    {
        const char *label;
        const char *key;
        nlohmann::json value; // null removes the key
    };
    const Case cases[] = {
        {"missing id", "id", nullptr},
        {"missing port", "port", nullptr},
        {"kind outside the raw values", "kind", "Laravel"},
        {"port as text", "port", "8100"},
        {"port with a fraction", "port", 8100.5},
        {"certificate source outside the raw values", "certificateSource", "self-signed"},
        {"boolean as text", "isFavorite", "yes"},
        {"alias that is no text", "aliases", nlohmann::json::array({1})},
        {"identifier that is no UUID", "id", "blog"},
        {"date as text", "createdAt", "2024-01-01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        nlohmann::json record = minimalRecord();
        if (c.value.is_null()) {
            record.erase(c.key);
        } else {
            record[c.key] = c.value;
        }
        EXPECT_THROW(record.get<Site>(), KIVError);
    }
}

TEST(Site, WritesOptionalKeysOnlyWhenTheyHoldAValue)
{
    Site site = minimalRecord().get<Site>();
    EXPECT_EQ(nlohmann::json(site).size(), 22u);

    site.phpVersion = QStringLiteral("8.3");
    site.nodeVersion = QStringLiteral("22");
    site.proxyTarget = QStringLiteral("http://127.0.0.1:3000");
    site.httpsPort = 9100;
    site.customDocumentRoot = QStringLiteral("web");
    site.group = QStringLiteral("Work");
    site.debugExtensionPath = QStringLiteral("/x/xdebug.so");
    site.spxExtensionPath = QStringLiteral("/x/spx.so");
    const nlohmann::json full = site;
    EXPECT_EQ(full.size(), 30u);
    EXPECT_EQ(full.at("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(full.get<Site>(), site);
}

TEST(Site, TheStreamedRecordIsTheDocumentRecord)
{
    Site site = minimalRecord().get<Site>();
    site.name = QStringLiteral("Caf\u00e9 \"Blog\" \\ /\t\u0001");
    site.aliases = {QStringLiteral("a.test"), QStringLiteral("b/c.test")};
    site.responseHeaders = {{QStringLiteral("X-B"), QStringLiteral("2")},
                            {QStringLiteral("X-A"), QStringLiteral("1")}};
    site.httpsPort = 9100;
    site.group = QStringLiteral("Work");
    QByteArray streamed;
    StoredJsonWriter writer(
        [&streamed](const char *data, std::size_t size) { streamed.append(data, qsizetype(size)); });
    writeStored(writer, site);
    writer.finish();
    EXPECT_EQ(streamed, StoredJson::encode(nlohmann::json(site)));
}

TEST(Site, LocalURLFollowsHTTPSAndFallsBackToTheOrigin)
{
    struct Case
    {
        const char *label;
        QString localHost;
        bool https;
        std::optional<std::int64_t> httpsPort;
        QString expected;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("localhost"), false, 9100, QStringLiteral("http://localhost:8100")},
        {"https on its own port", QStringLiteral("blog.test"), true, 9100,
         QStringLiteral("https://blog.test:9100")},
        {"https without its port", QStringLiteral("blog.test"), true, std::nullopt,
         QStringLiteral("https://blog.test:8100")},
        {"host that is no URL host", QStringLiteral("bad host"), false, std::nullopt,
         QStringLiteral("http://127.0.0.1:8100")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Site site = minimalRecord().get<Site>();
        site.localHost = c.localHost;
        site.httpsEnabled = c.https;
        site.httpsPort = c.httpsPort;
        EXPECT_EQ(site.localURL(), c.expected);
        EXPECT_EQ(site.originURL(), QStringLiteral("http://127.0.0.1:8100"));
    }
}

TEST(Site, DocumentRootDependsOnTheKindAndTheCustomRoot)
{
    QTemporaryDir folder;
    const QString project = QDir(folder.path()).canonicalPath();
    test::writeFile(project + QStringLiteral("/public/index.html"), "");
    Site site = minimalRecord().get<Site>();
    site.path = project;

    site.kind = SiteKind::php;
    EXPECT_EQ(site.documentRoot(), project) << "no public/index.php";
    test::writeFile(project + QStringLiteral("/public/index.php"), "");
    EXPECT_EQ(site.documentRoot(), project + QStringLiteral("/public"));

    site.kind = SiteKind::laravel;
    site.path = project + QStringLiteral("/missing");
    EXPECT_EQ(site.documentRoot(), project + QStringLiteral("/missing/public"));

    site.path = project;
    site.kind = SiteKind::staticSite;
    site.customDocumentRoot = QString();
    EXPECT_EQ(site.documentRoot(), project) << "an empty custom root counts as none";
    site.customDocumentRoot = QStringLiteral("src/../public");
    EXPECT_EQ(site.documentRoot(), project + QStringLiteral("/public"));
}

TEST(Site, RawValuesAndLabelsRoundTrip)
{
    for (SiteKind kind : allSiteKinds()) {
        EXPECT_EQ(siteKindFromRawValue(rawValue(kind)), kind);
    }
    for (SiteFramework framework : allSiteFrameworks()) {
        EXPECT_EQ(siteFrameworkFromRawValue(rawValue(framework)), framework);
    }
    EXPECT_EQ(siteKindFromRawValue(QStringLiteral("Node")), std::nullopt);
    EXPECT_EQ(label(SiteFramework::magento2), QStringLiteral("Magento 2"));
    EXPECT_EQ(label(SiteFramework::generic), QStringLiteral("PHP"));
    EXPECT_EQ(SiteState::failed(QStringLiteral("Port busy.")).label(), QStringLiteral("Needs attention"));
    EXPECT_EQ(SiteState::failed(QStringLiteral("Port busy.")).error(), QStringLiteral("Port busy."));
    EXPECT_NE(SiteState::failed(QStringLiteral("a")), SiteState::failed(QStringLiteral("b")));
}

} // namespace
} // namespace kiv
