#include <gtest/gtest.h>

#include "core/control/PHPUpdatePlanning.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using PHPUpdatePlanning::PlannedSite;

RuntimeInstallation managed(const QString &version, bool isDefault = false)
{
    return RuntimeInstallation::make(RuntimeFamily::php, version,
                                     u"/data/runtimes/php/"_s + version + u"/bin/php"_s, u"KIV"_s, isDefault);
}

RuntimeRelease release(const QString &version)
{
    RuntimeRelease result;
    result.version = version;
    result.publishedPackageID = u"php-"_s + version;
    result.isUpdate = true;
    return result;
}

/// "name from->to restart" per affected site.
QStringList effects(const std::vector<PHPUpdatePlan::SiteEffect> &list)
{
    QStringList lines;
    for (const PHPUpdatePlan::SiteEffect &effect : list) {
        lines << effect.name + u' ' + effect.fromVersion + u"->"_s + effect.toVersion +
                     (effect.restart ? u" restart"_s : u""_s);
    }
    return lines;
}

TEST(PHPUpdatePlanning, AVersionUpdateMovesUnpinnedSitesWithTheDefault)
{
    const std::vector<RuntimeInstallation> installations{managed(u"8.5.11"_s, true), managed(u"8.4.3"_s)};
    const RuntimeRelease next = release(u"8.5.12"_s);
    const QString newPath = u"/data/runtimes/php/8.5.12/bin/php"_s;
    const std::vector<RuntimeInstallation> after =
        PHPUpdatePlanning::inventoryAfter(installations, next, newPath, true);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FALSE(after[0].isDefault);
    EXPECT_EQ(after[2], RuntimeInstallation::make(RuntimeFamily::php, u"8.5.12"_s, newPath, u"KIV"_s, true));

    const std::vector<PlannedSite> sites{
        {QUuid::createUuid(), u"unpinned"_s, std::nullopt, true},
        {QUuid::createUuid(), u"stopped"_s, std::nullopt, false},
        {QUuid::createUuid(), u"exact"_s, u"8.5.11"_s, true},
        {QUuid::createUuid(), u"line"_s, u"8.5"_s, true},
        {QUuid::createUuid(), u"other line"_s, u"8.4.3"_s, true},
        {QUuid::createUuid(), u"gone"_s, u"8.3.1"_s, true},
    };
    EXPECT_EQ(effects(PHPUpdatePlanning::siteEffects(sites, installations, after, next, installations[0])),
              (QStringList{u"unpinned 8.5.11->8.5.12 restart"_s, u"stopped 8.5.11->8.5.12"_s,
                           u"line 8.5.11->8.5.12 restart"_s}));

    // Without the default moving, only what follows the line changes.
    const std::vector<RuntimeInstallation> kept =
        PHPUpdatePlanning::inventoryAfter(installations, next, newPath, false);
    EXPECT_TRUE(kept[0].isDefault);
    EXPECT_EQ(effects(PHPUpdatePlanning::siteEffects(sites, installations, kept, next, installations[0])),
              QStringList{u"line 8.5.11->8.5.12 restart"_s});
}

TEST(PHPUpdatePlanning, ANewerPackageAffectsTheSitesOnItsExecutable)
{
    const std::vector<RuntimeInstallation> installations{managed(u"8.5.12"_s, true), managed(u"8.4.3"_s)};
    const RuntimeRelease package = release(u"8.5.12"_s);
    const std::vector<RuntimeInstallation> after =
        PHPUpdatePlanning::inventoryAfter(installations, package, installations[0].executablePath, false);
    EXPECT_EQ(after, installations);
    const std::vector<PlannedSite> sites{
        {QUuid::createUuid(), u"blog"_s, std::nullopt, true},
        {QUuid::createUuid(), u"legacy"_s, u"8.4.3"_s, true},
    };
    EXPECT_EQ(effects(PHPUpdatePlanning::siteEffects(sites, installations, after, package, installations[0])),
              QStringList{u"blog 8.5.12->8.5.12 restart"_s});
}

} // namespace
} // namespace kiv
