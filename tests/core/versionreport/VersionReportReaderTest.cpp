// What the report makes of each kind of record under the data root, including the files it must
// not believe: links, oversized, malformed and unsigned ones.
#include "core/versionreport/VersionReportReader.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include "VersionReportFixture.h"
#include "core/packages/bun/PrebuiltBunDownload.h"
#include "core/routing/WebToolVersionMetadata.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/ServicePackageFixture.h"
#include "platform/host/HostPlatform.h"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

using Component = KIVVersionReport::Component;
using test::rowsOf;

class VersionReportReading : public testing::Test, protected test::VersionReportFixture
{
protected:
    /// The one row of `category` and `kind`; fails when there is not exactly one.
    static Component only(const KIVVersionReport &report, const QString &category, const QString &kind)
    {
        std::vector<Component> found;
        for (const Component &component : report.components) {
            if (component.category == category && component.kind == kind) {
                found.push_back(component);
            }
        }
        EXPECT_EQ(found.size(), 1u) << category.toStdString() << "/" << kind.toStdString();
        return found.empty() ? Component{} : found.front();
    }
    static QByteArray installation(const QString &family, const QString &version, const QString &executable,
                                   const QString &source = QStringLiteral("KIV"), bool isDefault = false)
    {
        return QByteArray::fromStdString(nlohmann::json{
            {"family", family.toStdString()},
            {"version", version.toStdString()},
            {"executablePath", executable.toStdString()},
            {"source", source.toStdString()},
            {"isDefault", isDefault}}.dump());
    }
    static QString unreadable(const QString &file)
    {
        return QStringLiteral("Could not read %1; some versions are unavailable.").arg(file);
    }
};

TEST_F(VersionReportReading, ReportsAnEmptyDataRootWithoutRowsOrWarnings)
{
    const KIVVersionReport report = load();
    EXPECT_TRUE(report.components.empty());
    EXPECT_TRUE(report.warnings.isEmpty());
    EXPECT_EQ(report.platform, QStringLiteral("linux"));
    EXPECT_EQ(report.architecture, HostPlatform::current().architecture);
}

TEST_F(VersionReportReading, ListsEachWarningOnceInTextOrder)
{
    write(QStringLiteral("external-databases.json"),
          R"([{"id":"00000000-0000-0000-0000-000000000002","name":"b","kind":"redis","port":1},
              {"id":"00000000-0000-0000-0000-000000000001","name":"B","kind":"redis","port":2},
              {"id":"00000000-0000-0000-0000-000000000003","name":"b","kind":"redis","port":3}])");
    const KIVVersionReport report = load();
    EXPECT_EQ(report.components.size(), 3u);
    EXPECT_EQ(report.warnings,
              (QStringList{"B is an external connection. Its server was not queried for a version.",
                           "b is an external connection. Its server was not queried for a version."}));
}

TEST_F(VersionReportReading, FindsRuntimeFoldersTheInventoryDoesNotKnowAndCountsEachProgramOnce)
{
    write(QStringLiteral("runtimes/php/8.4.1/bin/php"), "", 0755);
    write(QStringLiteral("runtimes/node/22.1.0/bin/node"), "", 0755);
    link(QStringLiteral("a-link/node"), path(QStringLiteral("runtimes/node/22.1.0/bin/node")));
    // The same Node.js recorded twice and once more through a link: one row, for the smallest path.
    writeInventory("[" + installation("node", "22.1.0", path("runtimes/node/22.1.0/bin/node")) + "," +
                   installation("node", "22.1.0", path("runtimes/node/22.1.0/bin/node")) + "," +
                   installation("node", "22.1.0", path("a-link/node"), "Homebrew", true) + "]");

    const KIVVersionReport report = load();
    EXPECT_EQ(rowsOf(report), (QStringList{"runtime/node/Node.js", "runtime/php/PHP"}));
    const Component php = only(report, "runtime", "php");
    EXPECT_EQ(php.version, std::nullopt);
    EXPECT_EQ(php.versionSource, QStringLiteral("unknown"));
    EXPECT_EQ(php.source, QStringLiteral("managed"));
    EXPECT_EQ(php.availability, QStringLiteral("installed"));
    const Component node = only(report, "runtime", "node");
    EXPECT_EQ(node.source, QStringLiteral("external"));
    EXPECT_TRUE(node.isDefault);
    EXPECT_EQ(node.compatibilityLine, QStringLiteral("22"));
    EXPECT_TRUE(report.warnings.isEmpty()) << report.warnings.join(u'\n').toStdString();
}

TEST_F(VersionReportReading, ShowsOnlyVersionTextsThatLookLikeVersions)
{
    struct Case
    {
        const char *label;
        QString version;
        bool shown;
    };
    const Case cases[] = {
        {"release", QStringLiteral("8.4.1"), true},
        {"96 characters", QStringLiteral("1") + QString(95, u'a'), true},
        {"97 characters", QStringLiteral("1") + QString(96, u'a'), false},
        {"leading letter", QStringLiteral("v8.4.1"), false},
        {"object-store stamp", QStringLiteral("RELEASE.2025-04-22T22-12-26Z"), true},
        {"terminal escape", QStringLiteral("8.4.1\x1b[2J"), false},
        {"trailing line break", QStringLiteral("8.4.1\n"), false},
        {"slash", QStringLiteral("8.4/../1"), false},
        {"empty", QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(VersionReportReader::isAcceptableVersion(c.version), c.shown);
    }
}

TEST_F(VersionReportReading, TakesTheNodeHeaderOnlyWhenCompleteAndReportsItsTools)
{
    const QString managed = QStringLiteral("runtimes/node/22.1.0");
    write(managed + "/bin/node", "", 0755);
    write(managed + "/include/node/node_version.h",
          "#define NODE_MAJOR_VERSION 22\n#define NODE_MINOR_VERSION 11\n#define NODE_PATCH_VERSION 0\n");
    write(managed + "/lib/node_modules/npm/package.json", R"({"name":"npm","version":"10.9.0"})");
    write(managed + "/lib/node_modules/corepack/package.json",
          R"({"name":"corepack","version":"\u001b[2J"})");
    const QString external = QStringLiteral("elsewhere/node");
    write(external + "/bin/node", "", 0755);
    write(external + "/include/node/node_version.h",
          "#define NODE_MAJOR_VERSION 20\n#define NODE_MINOR_VERSION 1\n");
    write(external + "/lib/node_modules/npm/package.json", R"({"version":"10.1.0"})");
    writeInventory("[" + installation("node", "22.1.0", path(managed + "/bin/node")) + "," +
                   installation("node", "20.0.0", path(external + "/bin/node"), "Homebrew") + "]");

    const KIVVersionReport report = load();
    ASSERT_EQ(rowsOf(report),
              (QStringList{"runtime/node/Node.js", "runtime/node/Node.js",
                           "tool/corepack/corepack (Node.js 22.11.0)", "tool/npm/npm (Node.js 22.11.0)",
                           "tool/npm/npm (Node.js 20.0.0)"}));
    EXPECT_EQ(report.components[0].version, QStringLiteral("22.11.0"));
    EXPECT_EQ(report.components[0].compatibilityLine, QStringLiteral("22"));
    // The external one keeps its inventory version: its header is not read at all.
    EXPECT_EQ(report.components[1].version, QStringLiteral("20.0.0"));
    EXPECT_EQ(report.components[2].version, std::nullopt);
    EXPECT_EQ(report.components[2].versionSource, QStringLiteral("unknown"));
    EXPECT_EQ(report.components[3].source, QStringLiteral("bundled"));
    EXPECT_EQ(report.components[3].version, QStringLiteral("10.9.0"));
    EXPECT_EQ(report.components[4].source, QStringLiteral("external"));

    // A managed header without its patch number leaves the inventory's version.
    write(managed + "/include/node/node_version.h",
          "#define NODE_MAJOR_VERSION 22\n#define NODE_MINOR_VERSION 11\n");
    EXPECT_EQ(load().components[0].version, QStringLiteral("22.1.0"));
}

TEST_F(VersionReportReading, ReadsComposersVersionFromItsSourceWithoutRunningIt)
{
    write(QStringLiteral("bin/composer"),
          "#!/usr/bin/env php\n<?php\nnamespace Composer;\n\nuse X;\n\nclass Composer\n{\n"
          "    public const VERSION = '2.8.4';\n}\n",
          0755);
    Component composer = only(load(), "tool", "composer");
    EXPECT_EQ(composer.version, QStringLiteral("2.8.4"));
    EXPECT_EQ(composer.source, QStringLiteral("managed"));
    EXPECT_EQ(composer.versionSource, QStringLiteral("metadata"));

    // Recorded, but gone: still listed, as missing.
    writeInventory("[]", path(QStringLiteral("gone/composer")));
    const KIVVersionReport report = load();
    composer = only(report, "tool", "composer");
    EXPECT_EQ(composer.availability, QStringLiteral("missing"));
    EXPECT_EQ(composer.source, QStringLiteral("external"));
    EXPECT_EQ(composer.versionSource, QStringLiteral("unknown"));
    EXPECT_EQ(
        report.warnings,
        QStringList{"Composer is recorded, but its version metadata is unavailable without executing it."});
}

TEST_F(VersionReportReading, AuthenticatesPHPOnlyThroughASignedMatchingReceipt)
{
    const PrebuiltPHPDownload::Package package = test::PHPCatalogueFixture::package(QStringLiteral("8.4.1"));
    ASSERT_GE(package.modules.size(), 2u);
    // Long expired: an installed runtime stays proven.
    writeManagedPHP(package, signedPHPCatalogue({package}, QDateTime::currentDateTimeUtc().addDays(-400)));

    KIVVersionReport report = load();
    ASSERT_TRUE(report.warnings.isEmpty()) << report.warnings.join(u'\n').toStdString();
    const Component php = only(report, "runtime", "php");
    EXPECT_EQ(php.version, QStringLiteral("8.4.1"));
    EXPECT_EQ(php.versionSource, QStringLiteral("authenticated-receipt"));
    EXPECT_EQ(php.packageID, package.id);
    EXPECT_EQ(php.compatibilityLine, QStringLiteral("8.4"));
    EXPECT_EQ(report.components.size(), package.modules.size() + 1);
    const auto &[firstModule, firstVersion] = *package.modules.begin();
    const Component module = only(report, "tool", firstModule);
    EXPECT_EQ(module.name, QStringLiteral("%1 (PHP 8.4.1)").arg(firstModule));
    EXPECT_EQ(module.version, firstVersion);
    EXPECT_EQ(module.source, QStringLiteral("bundled"));
    EXPECT_EQ(module.packageID, package.id);

    struct Case
    {
        const char *label;
        QByteArray catalogue;
        std::map<QString, QString> files;
    };
    std::map<QString, QString> altered = package.files;
    altered.begin()->second = QString(64, u'0');
    test::TestSigningKey stranger;
    const Case invalid[] = {
        {"no stored catalogue", {}, {}},
        {"one digest differs", signedPHPCatalogue({package}), altered},
        {"signed by another key",
         stranger.envelope(
             test::PHPCatalogueFixture::payload(test::PHPCatalogueFixture::manifest({package}))),
         {}},
    };
    for (const Case &c : invalid) {
        SCOPED_TRACE(c.label);
        writeManagedPHP(package, c.catalogue, c.files);
        report = load();
        EXPECT_EQ(rowsOf(report), QStringList{"runtime/php/PHP"});
        EXPECT_EQ(report.components[0].availability, QStringLiteral("unavailable"));
        EXPECT_EQ(report.components[0].versionSource, QStringLiteral("unknown"));
        EXPECT_EQ(report.warnings, QStringList{"PHP unknown has an invalid installed receipt."});
    }
}

TEST_F(VersionReportReading, AuthenticatesBunThroughItsSignedReceipt)
{
    const PrebuiltBunDownload::Package package = test::BunPackageFixture::package(QStringLiteral("1.2.23"));
    write(QStringLiteral("runtimes/bun/1.2.23/bin/bun"), "", 0755);
    const auto receipt = [&package](const QByteArray &envelope) {
        nlohmann::json json;
        to_json(json, PrebuiltBunDownload::Receipt{.packageID = package.id, .signedManifest = envelope});
        return QByteArray::fromStdString(json.dump());
    };
    write(QStringLiteral("runtimes/bun/1.2.23/receipt.json"),
          receipt(key().envelope(
              test::BunPackageFixture::payload(test::BunPackageFixture::manifest({package})))));
    Component bun = only(load(), "runtime", "bun");
    EXPECT_EQ(bun.version, QStringLiteral("1.2.23"));
    EXPECT_EQ(bun.versionSource, QStringLiteral("authenticated-receipt"));
    EXPECT_EQ(bun.packageID, package.id);

    write(QStringLiteral("runtimes/bun/1.2.23/receipt.json"),
          receipt(key().envelope(test::BunPackageFixture::payload(test::BunPackageFixture::manifest(
              {test::BunPackageFixture::package(QStringLiteral("1.2.22"))})))));
    const KIVVersionReport report = load();
    bun = only(report, "runtime", "bun");
    EXPECT_EQ(bun.availability, QStringLiteral("unavailable"));
    EXPECT_EQ(report.warnings, QStringList{"Bun has an invalid installed receipt."});
}

TEST_F(VersionReportReading, WarnsAboutRecordsItMayNotBelieve)
{
    write(QStringLiteral("elsewhere/inventory.json"), "{\"installations\":[]}");
    link(QStringLiteral("runtime-inventory.json"), path(QStringLiteral("elsewhere/inventory.json")));
    write(QStringLiteral("services.json"), QByteArray(4'194'305, ' '));
    write(QStringLiteral("external-databases.json"), "[{\"id\": 7}]");
    write(QStringLiteral("reverb/instances.json"), "not json");
    write(QStringLiteral("runtimes/php/8.4.1/bin/php"), "", 0755);
    write(QStringLiteral("runtimes/php/8.4.1/bin/marlo-extensions.json"), "{\"version\": \"8.4.1\"}");
    write(QStringLiteral("runtimes/bun/1.2.23/bin/bun"), "", 0755);
    write(QStringLiteral("runtimes/bun/1.2.23/receipt.json"), QByteArray(4'194'305, ' '));
    for (int index = 0; index < 1'025; ++index) {
        write(QStringLiteral("runtimes/node/%1/bin/node").arg(index), "", 0755);
    }

    const KIVVersionReport report = load();
    EXPECT_EQ(report.warnings, (QStringList{
                                   "Could not list installed node packages.",
                                   unreadable("external-databases.json"),
                                   unreadable("instances.json"),
                                   unreadable("marlo-extensions.json"),
                                   unreadable("receipt.json"),
                                   unreadable("runtime-inventory.json"),
                                   unreadable("services.json"),
                               }));
    // The folder scan still finds Bun and PHP; an unreadable receipt only costs its warning.
    ASSERT_EQ(rowsOf(report), (QStringList{"runtime/bun/Bun", "runtime/php/PHP"}));
    for (const Component &runtime : report.components) {
        EXPECT_EQ(runtime.availability, QStringLiteral("installed"));
        EXPECT_EQ(runtime.versionSource, QStringLiteral("unknown"));
    }
}

TEST_F(VersionReportReading, AuthenticatesServicePackagesForTheirOwnKindOnly)
{
    using test::ServicePackageFixture::package;
    const PrebuiltServiceDownload::Package redis = package(ServiceKind::redis, QStringLiteral("7.2.4"));
    const PrebuiltServiceDownload::Package valkey = package(ServiceKind::valkey, QStringLiteral("8.0.1"));
    const PrebuiltServiceDownload::Package mariaDB = package(ServiceKind::mariaDB, QStringLiteral("11.4.2"));
    writeServicePackage(redis, {redis});
    writeServicePackage(valkey, {valkey}, 0644);
    // A receipt naming the folder, but the catalogue lists that id only for another kind.
    PrebuiltServiceDownload::Package foreign = package(ServiceKind::mysql, QStringLiteral("8.4.0"));
    foreign.id = mariaDB.id;
    writeServicePackage(mariaDB, {foreign});
    write(QStringLiteral("tools/service-runtimes/mysql/mysql-8.4.0-bad\x1b[2J/payload/bin/mysqld"), "", 0755);

    const KIVVersionReport report = load();
    const Component redisRow = only(report, "service-engine", "redis");
    EXPECT_EQ(redisRow.version, QStringLiteral("7.2.4"));
    EXPECT_EQ(redisRow.compatibilityLine, QStringLiteral("7.2"));
    EXPECT_EQ(redisRow.availability, QStringLiteral("installed"));
    EXPECT_EQ(redisRow.versionSource, QStringLiteral("authenticated-receipt"));
    EXPECT_EQ(redisRow.packageID, redis.id);
    EXPECT_EQ(only(report, "service-engine", "valkey").availability, QStringLiteral("missing"));
    const Component mariaDBRow = only(report, "service-engine", "mariadb");
    EXPECT_EQ(mariaDBRow.name, QStringLiteral("MariaDB"));
    EXPECT_EQ(mariaDBRow.availability, QStringLiteral("unavailable"));
    EXPECT_EQ(mariaDBRow.versionSource, QStringLiteral("unknown"));
    EXPECT_EQ(
        report.warnings,
        (QStringList{QStringLiteral("The installed MariaDB package %1 could not be read or authenticated.")
                         .arg(mariaDB.id),
                     "The installed MySQL package mysql-8.4.0-bad [2J could not be read or authenticated."}));
}

TEST_F(VersionReportReading, TakesEachInstancesVersionFromItsBinding)
{
    using test::ServicePackageFixture::package;
    const PrebuiltServiceDownload::Package redis = package(ServiceKind::redis, QStringLiteral("7.2.4"));
    writeServicePackage(redis, {redis});
    write(QStringLiteral("legacy/redis-server"), "", 0755);
    struct Instance
    {
        const char *id;
        const char *name;
        const char *kind;
        QByteArray binding; ///< empty: no runtime.json
    };
    const QByteArray packaged = R"({"packageID":")" + redis.id.toUtf8() +
                                R"(","kind":"redis","version":"7.2.4","compatibilityLine":"7.2"})";
    const Instance instances[] = {
        {"00000000-0000-0000-0000-000000000001", "bound", "redis", packaged},
        {"00000000-0000-0000-0000-000000000002", "adopted", "redis", packaged},
        {"00000000-0000-0000-0000-000000000003", "gone package", "redis",
         R"({"packageID":"redis-7.0.0-x","kind":"redis","version":"7.0.0","compatibilityLine":"7.0"})"},
        {"00000000-0000-0000-0000-000000000004", "legacy inside", "redis",
         R"({"kind":"redis","version":"6.2.0","compatibilityLine":"6.2","legacyExecutable":")" +
             path("legacy/redis-server").toUtf8() + "\"}"},
        {"00000000-0000-0000-0000-000000000005", "legacy outside", "redis",
         R"({"kind":"redis","version":"6.2.0\u001b[2J","compatibilityLine":"6.2","legacyExecutable":"/usr/bin/true"})"},
        {"00000000-0000-0000-0000-000000000006", "unbound\x1b[2J", "redis", {}},
        {"00000000-0000-0000-0000-000000000007", "broken", "redis", "{"},
        {"00000000-0000-0000-0000-000000000008", "other kind", "mysql", packaged},
    };
    nlohmann::json registry = nlohmann::json::array();
    for (const Instance &instance : instances) {
        registry.push_back({{"id", instance.id},
                            {"name", instance.name},
                            {"kind", instance.kind},
                            {"port", 6379},
                            {"version", "Default"},
                            {"autoStart", true},
                            {"tlsEnabled", false},
                            {"createdAt", 0.0},
                            {"managedUsername", "kiv"}});
        if (!instance.binding.isEmpty()) {
            write(QStringLiteral("services/%1/runtime.json").arg(QLatin1String(instance.id)),
                  instance.binding);
        }
    }
    write(QStringLiteral("services.json"), QByteArray::fromStdString(registry.dump()));
    write(
        QStringLiteral("database-adoption.json"),
        R"({"adoptions":[{"endpointFingerprint":"f","serviceID":"00000000-0000-0000-0000-000000000002","adoptedAt":0}]})");
    write(
        QStringLiteral("external-databases.json"),
        R"([{"id":"00000000-0000-0000-0000-0000000000AA","name":"Shared\u0007 DB","kind":"postgresql","port":5432,"versionHint":"15"}])");

    const KIVVersionReport report = load();
    std::map<QString, Component> rows;
    for (const Component &component : report.components) {
        if (component.instance) {
            rows[component.name] = component;
        }
    }
    ASSERT_EQ(rows.size(), 9u);
    const auto expect = [&rows](const char *name, const char *source, const char *availability,
                                const char *versionSource, std::optional<QString> version) {
        SCOPED_TRACE(name);
        const Component &component = rows[QString::fromUtf8(name)];
        EXPECT_EQ(component.source, QLatin1String(source));
        EXPECT_EQ(component.availability, QLatin1String(availability));
        EXPECT_EQ(component.versionSource, QLatin1String(versionSource));
        EXPECT_EQ(component.version, version);
    };
    expect("bound", "managed", "installed", "authenticated-receipt", QStringLiteral("7.2.4"));
    expect("adopted", "imported", "installed", "authenticated-receipt", QStringLiteral("7.2.4"));
    expect("gone package", "managed", "missing", "receipt", QStringLiteral("7.0.0"));
    expect("legacy inside", "imported", "installed", "receipt", QStringLiteral("6.2.0"));
    // A version carrying terminal escapes is never shown.
    expect("legacy outside", "external", "installed", "receipt", std::nullopt);
    expect("unbound [2J", "managed", "unavailable", "unknown", std::nullopt);
    expect("broken", "managed", "unavailable", "unknown", std::nullopt);
    expect("other kind", "managed", "unavailable", "unknown", std::nullopt);
    expect("Shared  DB", "external", "unavailable", "unknown", std::nullopt);
    EXPECT_EQ(rows["bound"].packageID, redis.id);
    EXPECT_EQ(
        rows["bound"].instance,
        (KIVVersionReport::Instance{
            .id = "00000000-0000-0000-0000-000000000001", .name = "bound", .port = 6379, .autoStart = true}));
    EXPECT_EQ(rows["gone package"].packageID, QStringLiteral("redis-7.0.0-x"));
    EXPECT_EQ(rows["Shared  DB"].instance->id, QStringLiteral("00000000-0000-0000-0000-0000000000AA"));
    EXPECT_EQ(report.warnings,
              (QStringList{
                  "Could not read runtime.json; some versions are unavailable.",
                  "Shared  DB is an external connection. Its server was not queried for a version.",
                  "broken has no usable runtime binding; its installed version is unavailable.",
                  "other kind has no usable runtime binding; its installed version is unavailable.",
                  "unbound [2J has no usable runtime binding; its installed version is unavailable.",
              }));
}

TEST_F(VersionReportReading, ReadsDeveloperToolsWebToolsAndWebSocketServersAsData)
{
    write(
        QStringLiteral("tools/developer/laravel/composer.lock"),
        R"({"packages":[{"name":"other/x","version":"1.0.0"},{"name":"laravel/installer","version":"v5.11.2"}]})");
    write(QStringLiteral("tools/developer/laravel/vendor/bin/laravel"), "", 0755);
    write(QStringLiteral("tools/developer/cpx/composer.lock"),
          R"({"packages":[{"name":"cpx/cpx","version":"v1.\u001b[2J"}]})");
    // A managed gateway with its receipt, a certificate tool that is a link to elsewhere.
    write(QStringLiteral("bin/caddy"), "caddy program", 0755);
    WebToolVersionMetadata::save(WebTool::caddy, QStringLiteral("2.11.7"), path(QStringLiteral("bin/caddy")));
    write(QStringLiteral("outside/mkcert"), "mkcert program", 0755);
    link(QStringLiteral("bin/mkcert"), path(QStringLiteral("outside/mkcert")));
    const QString host = QStringLiteral("reverb/hosts/1.4.0/php-8.4.1");
    write(host + "/vendor/autoload.php", "<?php");
    write(host + "/composer.lock", R"({"packages":[{"name":"laravel/reverb","version":"v1.4.0"}]})");
    write(QStringLiteral("reverb/hosts/1.5.0/php-8.4.1/composer.lock"), "{}"); // no autoload: not installed
    write(
        QStringLiteral("reverb/instances.json"),
        R"([{"id":"00000000-0000-0000-0000-00000000000B","name":"chat","port":8080,"version":"1.4.0","php":{"version":"8.4.1"},"key":"k","secret":"s"},
              {"id":"00000000-0000-0000-0000-00000000000C","name":"escape","port":8081,"version":"1.4.0/../1.4.0","php":{"version":"8.4.1"},"autoStart":true}])");

    const KIVVersionReport report = load();
    EXPECT_EQ(rowsOf(report), (QStringList{"service/reverb/chat", "service/reverb/escape", "tool/caddy/Caddy",
                                           "tool/cpx/CPX", "tool/laravel/Laravel Installer",
                                           "tool/mkcert/Mkcert", "tool/reverb/Laravel Reverb (php-8.4.1)"}));
    const Component laravel = only(report, "tool", "laravel");
    EXPECT_EQ(laravel.version, QStringLiteral("5.11.2"));
    EXPECT_EQ(laravel.availability, QStringLiteral("installed"));
    const Component cpx = only(report, "tool", "cpx");
    EXPECT_EQ(cpx.version, std::nullopt);
    EXPECT_EQ(cpx.availability, QStringLiteral("missing"));
    const Component caddy = only(report, "tool", "caddy");
    EXPECT_EQ(caddy.version, QStringLiteral("2.11.7"));
    EXPECT_EQ(caddy.versionSource, QStringLiteral("receipt"));
    const Component mkcert = only(report, "tool", "mkcert");
    EXPECT_EQ(mkcert.source, QStringLiteral("external"));
    EXPECT_EQ(mkcert.versionSource, QStringLiteral("unknown"));
    EXPECT_EQ(only(report, "tool", "reverb").version, QStringLiteral("1.4.0"));
    EXPECT_EQ(report.components[0].version, QStringLiteral("1.4.0"));
    EXPECT_EQ(report.components[0].availability, QStringLiteral("installed"));
    EXPECT_FALSE(report.components[0].instance->autoStart);
    EXPECT_EQ(report.components[1].version, std::nullopt);
    EXPECT_EQ(report.components[1].availability, QStringLiteral("missing"));
    EXPECT_TRUE(report.components[1].instance->autoStart);
    EXPECT_EQ(report.warnings,
              QStringList{"mkcert has no matching version receipt or release in its Go build metadata; "
                          "the tool was not executed."});
}

} // namespace
} // namespace kiv
