// The breakpoint watch handed to the site start: it reports at once and, when the site drops it,
// takes the routing marker away so requests stop reaching the debug pool.
#include "core/php/PHPSiteSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(PHPSiteSupportTest, DroppingTheBreakpointWatchRemovesTheMarker)
{
    QTemporaryDir folder;
    const QString project = QFileInfo(folder.path()).canonicalFilePath() + QStringLiteral("/project");
    test::writeFile(project + QStringLiteral("/index.php"), "<?php\n");
    test::writeFile(project + QStringLiteral("/.idea/workspace.xml"),
                    R"(<project><component name="XDebuggerManager"><breakpoint-manager><breakpoints>
<line-breakpoint type="php-line-breakpoint" enabled="true"><url>file://$PROJECT_DIR$/index.php</url><line>2</line></line-breakpoint>
</breakpoints></breakpoint-manager></component></project>)");
    const QString marker = folder.path() + QStringLiteral("/breakpoints-active");

    std::optional<SiteBreakpointSnapshot> reported;
    auto watch = PHPSiteSupport::make({}).breakpointMonitor(
        project, marker, [&](const SiteBreakpointSnapshot &snapshot) { reported = snapshot; });
    ASSERT_TRUE(reported);
    EXPECT_EQ(*reported,
              (SiteBreakpointSnapshot{1, QStringLiteral("1 saved PHP line breakpoint detected.")}));
    EXPECT_TRUE(QFile::exists(marker));

    watch.reset();
    EXPECT_FALSE(QFile::exists(marker));
}

} // namespace
} // namespace kiv
