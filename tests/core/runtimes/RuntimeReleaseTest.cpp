#include "core/runtimes/RuntimeRelease.h"

#include <gtest/gtest.h>

#include "core/runtimes/RuntimeInstallation.h"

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

} // namespace
} // namespace kiv
