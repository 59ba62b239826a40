#include "core/sites/SiteDebugging.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/sites/Site.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

struct Switches
{
    bool manual = false;
    bool automatic = false;
    bool spx = false;
};

Site siteWith(Switches switches)
{
    Site site;
    site.profileEnabled = switches.manual;
    site.automaticDebugging = switches.automatic;
    site.spxEnabled = switches.spx;
    return site;
}

TEST(SiteDebugging, RefusesTheSwitchJustTurnedOnNamingWhatToTurnOff)
{
    const QString automatic =
        u"Turn off manual debugging, profiling and SPX before enabling automatic request debugging."_s;
    const QString manual =
        u"Turn off SPX and automatic request debugging before enabling manual debugging or profiling."_s;
    const QString spx = u"Turn off Xdebug before enabling SPX."_s;
    struct Case
    {
        const char *label;
        Switches before;
        Switches after;
        std::optional<QString> refusal;
    };
    const Case cases[] = {
        {"each alone", {}, {.manual = true}, std::nullopt},
        {"automatic alone", {}, {.automatic = true}, std::nullopt},
        {"SPX alone", {}, {.spx = true}, std::nullopt},
        {"turning everything off", {.manual = true}, {}, std::nullopt},
        {"profiling beside SPX", {.spx = true}, {.manual = true, .spx = true}, manual},
        {"profiling beside automatic", {.automatic = true}, {.manual = true, .automatic = true}, manual},
        {"automatic beside profiling", {.manual = true}, {.manual = true, .automatic = true}, automatic},
        {"automatic beside SPX", {.spx = true}, {.automatic = true, .spx = true}, automatic},
        {"SPX beside profiling", {.manual = true}, {.manual = true, .spx = true}, spx},
        {"SPX beside automatic", {.automatic = true}, {.automatic = true, .spx = true}, spx},
        {"a stored record with both",
         {.manual = true, .automatic = true},
         {.manual = true, .automatic = true},
         automatic},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SiteDebugging::refusal(siteWith(c.before), siteWith(c.after)), c.refusal);
    }
}

TEST(SiteDebugging, AnExtensionIsTheSameFileByItsResolvedPath)
{
    QTemporaryDir folder;
    const QString extension = folder.filePath(u"xdebug.so"_s);
    test::writeFile(extension, "module");
    test::writeFile(folder.filePath(u"other.so"_s), "module");
    ASSERT_TRUE(QFile::link(extension, folder.filePath(u"linked.so"_s)));
    struct Case
    {
        const char *label;
        std::optional<QString> recorded;
        bool same;
    };
    const Case cases[] = {
        {"none recorded", std::nullopt, false},
        {"the same path", extension, true},
        {"another spelling", folder.path() + u"/./xdebug.so"_s, true},
        {"a link to it", folder.filePath(u"linked.so"_s), true},
        {"another file", folder.filePath(u"other.so"_s), false},
        {"a file that is gone", folder.filePath(u"gone.so"_s), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SiteDebugging::isSameExtension(c.recorded, extension), c.same);
    }
}

} // namespace
} // namespace kiv
