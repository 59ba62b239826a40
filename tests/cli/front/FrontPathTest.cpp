#include "runtimerules/FrontPath.h"

#include <gtest/gtest.h>

using namespace kiv::front;

TEST(FrontPath, TakesAPathAsStandardExactlyWhenCleaningLeavesItAlone)
{
    const std::string paths[] = {
        "/",         "/a",          "/a/b",     "/a/",    "//a",       "/a//b",  "/./a",    "/a/.", "/a/..",
        "/a/../b",   "/..",         "/.hidden", "/a/..b", "/a/b.",     "/a/...", "a/b",     "",     "/a/./b",
        "/a b/c\td", "/\xC3\xA9/x", "/.",       "/.../",  "/a/.b/./c", "/..a",   "/a/.b/.."};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FrontPath::isStandard(path), FrontPath::standardised(path) == path);
    }
}
