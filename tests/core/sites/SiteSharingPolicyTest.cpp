#include "core/sites/SiteSharingPolicy.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString localOnly =
    QStringLiteral("phpMyAdmin stays local to protect your databases. Open it from Sites on this computer.");

void makePHPMyAdmin(const QString &folder)
{
    test::writeFile(folder + QStringLiteral("/composer.json"), R"({"name": "phpmyadmin/phpmyadmin"})");
}

TEST(SiteSharingPolicy, KeepsEveryWayIntoPHPMyAdminLocal)
{
    QTemporaryDir folder;
    const QString project = QDir(folder.path()).canonicalPath();
    Site site;
    site.kind = SiteKind::php;
    site.path = project + QStringLiteral("/plain");
    QDir().mkpath(site.path + QStringLiteral("/public"));
    EXPECT_EQ(SiteSharingPolicy::restriction(site), std::nullopt);

    makePHPMyAdmin(site.path + QStringLiteral("/tools/pma"));
    site.customDocumentRoot = QStringLiteral("tools/pma");
    EXPECT_EQ(SiteSharingPolicy::restriction(site), localOnly) << "custom document root";

    site.customDocumentRoot = QStringLiteral("public");
    test::writeFile(site.path + QStringLiteral("/kiv-driver.json"),
                    R"({"schemaVersion": 1, "name": "Admin", "kind": "php", "documentRoot": "tools/pma"})");
    EXPECT_EQ(SiteSharingPolicy::restriction(site), localOnly) << "driver file's document root";

    Site release;
    release.kind = SiteKind::php;
    release.path = project + QStringLiteral("/release");
    makePHPMyAdmin(release.path);
    EXPECT_EQ(SiteSharingPolicy::restriction(release), localOnly) << "the project itself";

    Site proxy;
    proxy.kind = SiteKind::proxy;
    proxy.path = project + QStringLiteral("/proxy");
    QDir().mkpath(proxy.path);
    EXPECT_EQ(SiteSharingPolicy::restriction(proxy), std::nullopt);
}

} // namespace
} // namespace kiv
