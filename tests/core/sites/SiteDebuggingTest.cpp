#include "core/sites/SiteDebugging.h"

#include <gtest/gtest.h>

#include "core/sites/Site.h"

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

} // namespace
} // namespace kiv
