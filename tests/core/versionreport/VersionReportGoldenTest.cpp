// The whole report of a data root made by real installs (PHP and Bun from the loopback package
// host, a Redis engine package) and the records the other managers leave, against golden files.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ManagedRuntimeKit.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/routing/WebToolVersionMetadata.h"
#include "core/versionreport/KIVVersionReport.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using Replacements = std::vector<std::pair<QString, QString>>;

QString golden(const QString &name, const Replacements &replacements)
{
    QFile file(QStringLiteral(KIV_VERSION_GOLDEN_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("missing golden file ") + name;
    }
    QString text = QString::fromUtf8(file.readAll());
    for (const auto &[placeholder, value] : replacements) {
        text.replace(placeholder, value);
    }
    return text;
}

class VersionReportGolden : public testing::Test
{
protected:
    void write(const QString &relative, const QByteArray &content, int mode = 0644) const
    {
        test::writeFile(m_root.filePath(relative), content, mode);
    }
    /// Installs the Redis engine package from a catalogue signed by `m_serviceKey`.
    PrebuiltServiceDownload::Package installRedis()
    {
        const test::ServicePackageFixture::EnginePackage &redis = test::ServicePackageFixture::redis();
        test::ServicePackageFixture::publish(m_serviceOrigin, redis);
        const QByteArray envelope =
            test::ServicePackageFixture::publishCatalogue(m_serviceOrigin, m_serviceKey, {redis.package});
        const PrebuiltServiceDownload::Catalog catalog{
            .manifest = test::ServicePackageFixture::manifest({redis.package}), .signedData = envelope};
        syncWait(PrebuiltServiceDownload::download(redis.package, catalog, m_root.path(),
                                                   serviceConfiguration(),
                                                   m_serviceOrigin.sessionConfiguration(), {}, {}));
        return redis.package;
    }
    PrebuiltServiceDownload::Configuration serviceConfiguration() const
    {
        return {.origin = m_serviceOrigin.origin(), .publicKey = m_serviceKey.publicKey()};
    }
    KIVVersionReport::Sources sources() const
    {
        const QUrl origin = m_serviceOrigin.origin();
        return {.php = {.origin = origin, .publicKey = m_kit.publicKey()},
                .bun = {.origin = origin, .publicKey = m_kit.publicKey()},
                .services = serviceConfiguration(),
                .host = HostPlatform::current()};
    }

    test::ScopedEnvironmentVariable m_standInVersion{"KIV_STANDIN_PHP_VERSION",
                                                     test::ManagedRuntimeKit::phpVersion()};
    test::TemporaryDataRoot m_root;
    QTemporaryDir m_elsewhere;
    test::ManagedRuntimeKit m_kit;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_serviceOrigin{m_served.path()};
    test::TestSigningKey m_serviceKey;
};

TEST_F(VersionReportGolden, ReportsRealInstallsAndSavedRecords)
{
    const QString php = m_kit.installPHP(m_root.path());
    const QString bun = m_kit.installBun(m_root.path());
    const PrebuiltServiceDownload::Package redis = installRedis();
    const QString phpVersion = test::ManagedRuntimeKit::phpVersion();

    // An external Node.js with its npm, recorded as the default beside the managed runtimes.
    const QString node = m_elsewhere.filePath(QStringLiteral("node/bin/node"));
    test::writeFile(node, "", 0755);
    test::writeFile(m_elsewhere.filePath(QStringLiteral("node/lib/node_modules/npm/package.json")),
                    R"({"name":"npm","version":"10.2.4"})");
    write(QStringLiteral("runtime-inventory.json"), QStringLiteral(R"({"nodeAliases":{},"installations":[
              {"family":"php","version":"%1","executablePath":"%2","source":"KIV","isDefault":true},
              {"family":"bun","version":"1.2.23","executablePath":"%3","source":"KIV","isDefault":false},
              {"family":"node","version":"20.11.1","executablePath":"%4","source":"Homebrew","isDefault":true}]})")
                                                        .arg(phpVersion, php, bun, node)
                                                        .toUtf8());
    write(QStringLiteral("bin/composer"),
          "#!/usr/bin/env php\n<?php\nnamespace Composer;\nclass Composer\n{\n    const VERSION = "
          "'2.8.4';\n}\n",
          0755);
    write(QStringLiteral("services.json"), QStringLiteral(R"([
        {"id":"6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D01","name":"Cache","kind":"redis","port":6379,"version":"Default",
         "autoStart":true,"createdAt":0,"managedUsername":"kiv"},
        {"id":"6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D02","name":"Old Database","kind":"mariaDB","port":3307,
         "secondaryPort":null,"version":"10.11","autoStart":false,"createdAt":0,"managedUsername":"marlo"}])")
                                               .toUtf8());
    write(QStringLiteral("services/6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D01/runtime.json"),
          QStringLiteral(R"({"packageID":"%1","kind":"redis","version":"%2","compatibilityLine":"%3"})")
              .arg(redis.id, redis.version, redis.compatibilityLine)
              .toUtf8());
    write(
        QStringLiteral("services/6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D02/runtime.json"),
        R"({"kind":"mariaDB","version":"10.11.6","compatibilityLine":"10.11","legacyExecutable":"/nonexistent/mariadbd"})");
    write(
        QStringLiteral("external-databases.json"),
        R"([{"id":"6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D03","name":"Shared Postgres","kind":"postgresql","port":5432}])");
    write(QStringLiteral("tools/developer/laravel/composer.lock"),
          R"({"packages":[{"name":"laravel/installer","version":"v5.11.2"}]})");
    write(QStringLiteral("tools/developer/laravel/vendor/bin/laravel"), "", 0755);
    write(QStringLiteral("bin/caddy"), "caddy", 0755);
    WebToolVersionMetadata::save(WebTool::caddy, QStringLiteral("2.11.7"),
                                 m_root.filePath(QStringLiteral("bin/caddy")));
    const QString host = QStringLiteral("reverb/hosts/1.4.0/php-") + phpVersion;
    write(host + QStringLiteral("/vendor/autoload.php"), "<?php");
    write(host + QStringLiteral("/composer.lock"),
          R"({"packages":[{"name":"laravel/reverb","version":"v1.4.0"}]})");
    write(QStringLiteral("reverb/instances.json"),
          QStringLiteral(
              R"([{"id":"6F1C0D38-7A35-4C55-9D0E-0A8B8F0C1D04","name":"Chat","port":8080,"version":"1.4.0",
                             "php":{"version":"%1"},"autoStart":true,"appKey":"kept-out"}])")
              .arg(phpVersion)
              .toUtf8());

    const KIVVersionReport report = KIVVersionReport::load(
        DataRoot(m_root.path()), {.version = QStringLiteral("1.4.0"), .build = QStringLiteral("311")},
        sources());

    Replacements replacements{
        {QStringLiteral("@PHP_PACKAGE@"),
         QStringLiteral("php-%1-%2").arg(phpVersion, HostPlatform::current().architecture)},
        {QStringLiteral("@PHP_VERSION@"), phpVersion},
        {QStringLiteral("@PHP_LINE@"), phpVersion.section(u'.', 0, 1)},
        {QStringLiteral("@REDIS_PACKAGE@"), redis.id},
        {QStringLiteral("@REDIS_VERSION@"), redis.version},
        {QStringLiteral("@REDIS_LINE@"), redis.compatibilityLine},
        {QStringLiteral("@ARCH@"), HostPlatform::current().architecture},
    };
    for (const auto &[module, version] : PHPReleaseCompatibility::moduleVersions(phpVersion)) {
        replacements.emplace_back(QStringLiteral("@MODULE_%1@").arg(module), version);
    }
    EXPECT_EQ(QString::fromUtf8(report.json()), golden(QStringLiteral("report.json"), replacements));
    EXPECT_EQ(report.text() + u'\n', golden(QStringLiteral("report.txt"), replacements));
}

} // namespace
} // namespace kiv
