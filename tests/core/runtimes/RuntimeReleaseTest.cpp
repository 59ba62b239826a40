#include "core/software/RuntimeRelease.h"

#include <gtest/gtest.h>

#include "core/software/RuntimeInstallation.h"

namespace kiv {
namespace {

RuntimeRelease release(RuntimeFamily family, const QString &version, const QString &label = {})
{
    return RuntimeRelease{.family = family, .version = version, .label = label};
}

TEST(RuntimeRelease, DerivesPrereleaseLabelsForPHPOnly)
{
    EXPECT_EQ(release(RuntimeFamily::php, QStringLiteral("8.4.0RC1")).prereleaseLabel(),
              QStringLiteral("RC 1"));
    EXPECT_FALSE(release(RuntimeFamily::php, QStringLiteral("8.4.1")).prereleaseLabel());
    EXPECT_FALSE(release(RuntimeFamily::php, QStringLiteral("8.4")).prereleaseLabel());
    const RuntimeRelease node = release(RuntimeFamily::node, QStringLiteral("22.0.0-rc.1"));
    EXPECT_TRUE(node.isPrerelease());
    EXPECT_FALSE(node.prereleaseLabel());
    EXPECT_TRUE((RuntimeInstallation{.family = RuntimeFamily::php, .version = QStringLiteral("8.5.0beta1")}
                     .isPrerelease()));
}

TEST(RuntimeRelease, OnlyNodeReleasesReachEndOfLife)
{
    EXPECT_TRUE(
        release(RuntimeFamily::node, QStringLiteral("16.20.2"), QStringLiteral("End of life")).isEndOfLife());
    EXPECT_FALSE(
        release(RuntimeFamily::node, QStringLiteral("16.20.2"), QStringLiteral("End Of Life")).isEndOfLife());
    EXPECT_FALSE(release(RuntimeFamily::node, QStringLiteral("16.20.2"), QStringLiteral("End of life "))
                     .isEndOfLife());
    EXPECT_FALSE(
        release(RuntimeFamily::php, QStringLiteral("7.4.33"), QStringLiteral("End of life")).isEndOfLife());
}

TEST(RuntimeRelease, ReleaseLines)
{
    EXPECT_EQ(RuntimeRelease::releaseLine(RuntimeFamily::php, QStringLiteral("8.4.12")),
              QStringLiteral("8.4"));
    EXPECT_EQ(RuntimeRelease::releaseLine(RuntimeFamily::php, QStringLiteral("8..4.12")),
              QStringLiteral("8.4"));
    EXPECT_EQ(RuntimeRelease::releaseLine(RuntimeFamily::node, QStringLiteral("22.1.0")),
              QStringLiteral("22"));
    EXPECT_EQ(RuntimeRelease::releaseLine(RuntimeFamily::bun, QStringLiteral("1")), QStringLiteral("1"));
    EXPECT_EQ(RuntimeRelease::releaseLine(RuntimeFamily::php, QString()), QString());
}

RuntimeInstallation php(const QString &version, const QString &source = QStringLiteral("KIV"))
{
    return RuntimeInstallation::make(
        RuntimeFamily::php, version,
        QStringLiteral("/data/runtimes/php/") + version + QStringLiteral("/bin/php"), source);
}

TEST(RuntimeRelease, ClassifiesAgainstTheInstalledLineMember)
{
    struct Case
    {
        const char *label;
        std::vector<RuntimeInstallation> installed;
        QString release;
        bool exact;
        bool isInstalled;
        bool isUpdate;
        bool isNewVersion;
        std::optional<QString> from;
    };
    const Case cases[] = {
        {"newer patch", {php("8.4.10")}, "8.4.12", false, false, true, false, "8.4.10"},
        {"same version, other package", {php("8.4.10")}, "8.4.10", false, false, true, false, "8.4.10"},
        {"same version, current package", {php("8.4.10")}, "8.4.10", true, true, false, false, std::nullopt},
        {"newer line", {php("8.4.10")}, "8.5.0RC1", false, false, false, true, std::nullopt},
        {"preview for a stable line", {php("8.4.12")}, "8.4.13RC1", false, false, false, false, std::nullopt},
        {"older than installed", {php("8.4.12")}, "8.4.10", false, false, false, false, std::nullopt},
        {"only external in the line",
         {php("8.3.1", "Homebrew")},
         "8.3.4",
         false,
         false,
         false,
         false,
         std::nullopt},
        {"nothing installed", {}, "8.4.1", false, false, false, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RuntimeRelease offered = release(RuntimeFamily::php, c.release);
        offered.publishedPackageID = QStringLiteral("php-package");
        const RuntimeRelease classified = offered.classified(c.installed, c.exact);
        EXPECT_EQ(classified.isInstalled, c.isInstalled);
        EXPECT_EQ(classified.isUpdate, c.isUpdate);
        EXPECT_EQ(classified.isNewVersion, c.isNewVersion);
        EXPECT_EQ(classified.updateFromVersion, c.from);
        EXPECT_EQ(classified.publishedPackageID, offered.publishedPackageID);
    }
    const RuntimeRelease packageUpdate =
        release(RuntimeFamily::php, "8.4.10").classified({php("8.4.10")}, false);
    EXPECT_TRUE(packageUpdate.isPackageUpdate());
    EXPECT_EQ(packageUpdate.actionTitle(), "Update");
    EXPECT_EQ(release(RuntimeFamily::php, "8.5.0").actionTitle(), "Download");
    EXPECT_EQ(release(RuntimeFamily::node, "22.1.0").actionTitle(), "Install");
}

} // namespace
} // namespace kiv
