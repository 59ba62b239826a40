#include "core/packages/services/PrebuiltServicePackage.h"

#include <functional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "package-kit/ServicePackageFixture.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltServicePackageTests {

using namespace PrebuiltServiceDownload;
namespace Fixture = test::ServicePackageFixture;

const QString invalidPackage = QStringLiteral("The KIV service catalog contains an invalid package.");

QString validating(const Package &package)
{
    try {
        validate(package);
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("ok");
}

QString digest(char digit)
{
    return QString(64, QLatin1Char(digit));
}

TEST(PrebuiltServicePackage, RefusesUnsafePaths)
{
    struct Case
    {
        const char *label;
        QString path;
        bool safe;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("bin/mysqld"), true},
        {"accented", QStringLiteral("share/café/é.txt"), true},
        {"1,023 bytes", QString(1'023, u'a'), true},
        {"1,024 bytes", QString(1'024, u'a'), false},
        {"empty", QString(), false},
        {"doubled slash", QStringLiteral("a//b"), false},
        {"trailing slash", QStringLiteral("a/b/"), false},
        {"dot", QStringLiteral("a/./b"), false},
        {"dot dot", QStringLiteral("../x"), false},
        {"absolute", QStringLiteral("/abs"), false},
        {"backslash", QStringLiteral("a\\b"), false},
        {"colon", QStringLiteral("a:b"), false},
        {"percent", QStringLiteral("a%2fb"), false},
        {"question mark", QStringLiteral("a?b"), false},
        {"number sign", QStringLiteral("a#b"), false},
        {"tab", QStringLiteral("a\tb"), false},
        {"line feed", QStringLiteral("a\nb"), false},
        {"line separator", QStringLiteral("a\u2028b"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(safePath(c.path), c.safe);
    }
}

TEST(PrebuiltServicePackage, OrdersReleaseIdentifiers)
{
    struct Case
    {
        const char *first;
        const char *second;
        std::weak_ordering expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", std::weak_ordering::equivalent},
        {"1.2.0-rc1", "1.2.0", std::weak_ordering::less},
        {"1.0.0-alpha", "1.0.0-alpha.1", std::weak_ordering::less},
        {"1.0.0-2", "1.0.0-beta", std::weak_ordering::less},
        {"1.0.0-beta.11", "1.0.0-beta.2", std::weak_ordering::greater},
        {"1.0.0+build5", "1.0.0", std::weak_ordering::equivalent},
        {"10.0", "9.9", std::weak_ordering::greater},
        {"8.0.40", "8.0.39", std::weak_ordering::greater},
        {"99999999999999999999.1", "99999999999999999998.9", std::weak_ordering::greater},
        {"RELEASE.2025-01-10T00-00-00Z", "RELEASE.2024-12-18T13-15-44Z", std::weak_ordering::greater},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
        EXPECT_EQ(compareVersions(QString::fromLatin1(c.first), QString::fromLatin1(c.second)), c.expected);
        EXPECT_EQ(compareVersions(QString::fromLatin1(c.second), QString::fromLatin1(c.first)),
                  0 <=> c.expected);
    }
}

TEST(PrebuiltServicePackage, DerivesReleaseLines)
{
    struct Case
    {
        ServiceKind kind;
        const char *version;
        const char *line; ///< or the refusal
    };
    const Case cases[] = {
        {ServiceKind::postgresql, "16.4", "16"},
        {ServiceKind::mysql, "8.0.40", "8.0"},
        {ServiceKind::mysql, "8.4.3", "8.4"},
        {ServiceKind::mailpit, "1.21.8", "1"},
        {ServiceKind::valkey, "8.0.1-rc1", "8.0"},
        {ServiceKind::mysql, "8", "The service release identifier is invalid."},
        {ServiceKind::redis, "7.x", "The service release identifier is invalid."},
        {ServiceKind::minio, "RELEASE.2025-01-10T00-00-00Z", "RELEASE.2025-01-10T00-00-00Z"},
        {ServiceKind::minio, "8.0", "The MinIO release identifier is invalid."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        QString line;
        try {
            line = compatibilityLine(QString::fromLatin1(c.version), c.kind);
        } catch (const KIVError &error) {
            line = error.message();
        }
        EXPECT_EQ(line, QString::fromLatin1(c.line));
    }
}

TEST(PrebuiltServicePackage, AppliesThePackageRule)
{
    const Package valid = Fixture::package(ServiceKind::mysql, QStringLiteral("8.0.40"));
    const QString ok = QStringLiteral("ok");
    struct Case
    {
        const char *label;
        std::function<void(Package &)> change;
        QString expected;
    };
    const Case cases[] = {
        {"valid", [](Package &) {}, ok},
        {"id with a slash", [](Package &p) { p.id = QStringLiteral("a/b"); }, invalidPackage},
        {"recipe 2", [](Package &p) { p.recipe = 2; }, invalidPackage},
        {"version with a space", [](Package &p) { p.version = QStringLiteral("8.0 40"); }, invalidPackage},
        {"other architecture", [](Package &p) { p.architecture = QStringLiteral("ppc64"); }, invalidPackage},
        {"minimum of one part", [](Package &p) { p.minimumMacOS = QStringLiteral("2"); }, invalidPackage},
        {"no alias", [](Package &p) { p.aliases.clear(); }, invalidPackage},
        {"repeated alias",
         [](Package &p) {
             p.aliases = {QStringLiteral("8"), QStringLiteral("8")};
         },
         invalidPackage},
        {"lower-case default", [](Package &p) { p.aliases = {QStringLiteral("default")}; }, invalidPackage},
        {"alias of four parts", [](Package &p) { p.aliases = {QStringLiteral("8.0.40.1")}; }, invalidPackage},
        {"17 aliases",
         [](Package &p) {
             p.aliases.clear();
             for (int index = 0; index < 17; ++index) {
                 p.aliases.append(QString::number(index));
             }
         },
         invalidPackage},
        {"archive elsewhere", [](Package &p) { p.archive.path = QStringLiteral("releases/php/x.tar.gz"); },
         invalidPackage},
        {"archive of another format",
         [](Package &p) { p.archive.path = QStringLiteral("releases/services/x.zip"); }, invalidPackage},
        {"upper-case digest", [](Package &p) { p.archive.sha256 = QString(64, u'A'); }, invalidPackage},
        {"archive of 0 bytes", [](Package &p) { p.archive.size = 0; }, invalidPackage},
        {"archive of 2 GiB", [](Package &p) { p.archive.size = 2'147'483'648; }, ok},
        {"archive above 2 GiB", [](Package &p) { p.archive.size = 2'147'483'649; }, invalidPackage},
        {"another kind's server",
         [](Package &p) {
             p.executable = QStringLiteral("bin/mariadbd");
             p.files.emplace(p.executable, digest('d'));
         },
         invalidPackage},
        {"server not in the inventory", [](Package &p) { p.files.erase(p.executable); }, invalidPackage},
        {"no licence", [](Package &p) { p.files.erase(QStringLiteral("licenses/LICENSE")); }, invalidPackage},
        {"unsafe file path", [](Package &p) { p.files.emplace(QStringLiteral("a/../b"), digest('d')); },
         invalidPackage},
        {"client outside bin",
         [](Package &p) {
             p.files.emplace(QStringLiteral("libexec/mysql"), digest('d'));
             p.clients =
                 std::map<QString, QString>{{QStringLiteral("mysql"), QStringLiteral("libexec/mysql")}};
         },
         invalidPackage},
        {"client not in the inventory",
         [](Package &p) {
             p.clients = std::map<QString, QString>{{QStringLiteral("mysql"), QStringLiteral("bin/mysql")}};
         },
         invalidPackage},
        {"listed client",
         [](Package &p) {
             p.files.emplace(QStringLiteral("bin/mysql"), digest('d'));
             p.clients = std::map<QString, QString>{{QStringLiteral("mysql"), QStringLiteral("bin/mysql")}};
         },
         ok},
        {"extensions on MySQL", [](Package &p) { p.postgresExtensions = QStringList(); }, invalidPackage},
        {"inconsistent line", [](Package &p) { p.compatibilityLine = QStringLiteral("8.4"); },
         QStringLiteral("The service package has an inconsistent database compatibility line.")},
        {"bin and bin/mysqld", [](Package &p) { p.files.emplace(QStringLiteral("bin"), digest('d')); },
         QStringLiteral("The service package contains conflicting file paths.")},
        {"bin/mysqld and bin/mysqldump",
         [](Package &p) { p.files.emplace(QStringLiteral("bin/mysqldump"), digest('d')); }, ok},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package = valid;
        c.change(package);
        EXPECT_EQ(validating(package), c.expected);
    }
}

TEST(PrebuiltServicePackage, RequiresTheDeclaredPostgreSQLExtensionResources)
{
    const QString missing =
        QStringLiteral("The PostgreSQL package is missing its declared extension resources.");
    Package package = Fixture::package(ServiceKind::postgresql, QStringLiteral("17.2"));
    package.files.emplace(QStringLiteral("share/postgresql/extension/vector.control"), digest('d'));
    struct Case
    {
        QStringList extensions;
        QString expected;
    };
    const Case cases[] = {
        {{}, QStringLiteral("ok")},
        {{QStringLiteral("vector")}, QStringLiteral("ok")},
        {{QStringLiteral("vector"), QStringLiteral("vector")}, missing},
        {{QStringLiteral("postgis")}, missing},
        {{QStringLiteral("timescaledb")}, missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extensions.join(u',').toStdString());
        package.postgresExtensions = c.extensions;
        EXPECT_EQ(validating(package), c.expected);
    }
}

TEST(PrebuiltServicePackage, RoundTripsThroughJsonAndRefusesUnknownKinds)
{
    for (const ServiceKind kind : allServiceKinds()) {
        const QString version = kind == ServiceKind::minio ? QStringLiteral("RELEASE.2025-01-10T00-00-00Z")
                                                           : QStringLiteral("1.2.3");
        Package package = Fixture::package(kind, version);
        SCOPED_TRACE(rawValue(kind).toStdString());
        EXPECT_EQ(validating(package), QStringLiteral("ok"));
        const nlohmann::json json = package;
        EXPECT_EQ(json.get<Package>(), package);
        EXPECT_EQ(serviceKindFromRawValue(rawValue(kind)), kind);
    }
    nlohmann::json unknown = Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
    unknown["kind"] = "Redis";
    EXPECT_THROW((void)unknown.get<Package>(), nlohmann::json::exception);
    nlohmann::json incomplete = Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
    incomplete.erase("aliases");
    EXPECT_THROW((void)incomplete.get<Package>(), nlohmann::json::exception);
}

TEST(PrebuiltServicePackage, SuitsOnlyThisProcessorAndANewEnoughSystem)
{
    Package package = Fixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
    package.architecture = QStringLiteral("arm64");
    package.minimumMacOS = QStringLiteral("14.5");
    EXPECT_TRUE(compatible(package, QStringLiteral("arm64"), QStringLiteral("14.5.0")));
    EXPECT_FALSE(compatible(package, QStringLiteral("arm64"), QStringLiteral("14.4.9")));
    EXPECT_FALSE(compatible(package, QStringLiteral("x86_64"), QStringLiteral("15.0.0")));
    EXPECT_FALSE(compatible(package, QStringLiteral("ppc64"), QStringLiteral("15.0.0")));

    const HostPlatform &host = HostPlatform::current();
    package.architecture = host.architecture;
    package.minimumMacOS = host.osVersion;
    EXPECT_TRUE(compatible(package, host));
    package.minimumMacOS = host.osVersion + QStringLiteral(".1");
    EXPECT_FALSE(compatible(package, host));
}

} // namespace PrebuiltServicePackageTests
} // namespace
} // namespace kiv
