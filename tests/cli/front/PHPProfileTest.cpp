#include "runtimerules/PHPProfile.h"

#include <gtest/gtest.h>

#include "front/FrontFixture.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/Sha256Hex.h"

using namespace kiv::front;
using kiv::front::test::TemporaryTree;

namespace {

/// A data root holding a complete profile for a fake `php`, whose `profile.json` the test writes.
struct ProfileFixture
{
    TemporaryTree tree;
    std::string php = tree.write("rt/php", "#!/bin/sh\n", 0755);
    std::string profile = tree.folder("data/php/configurations/" + sha256Hex(php));

    ProfileFixture()
    {
        for (const char *folder : {"conf.d", "extensions", "settings"}) {
            tree.folder("data/php/configurations/" + sha256Hex(php) + "/" + folder);
        }
        tree.write("data/php/configurations/" + sha256Hex(php) + "/php.ini", "; ini\n");
        tree.write("data/php/configurations/" + sha256Hex(php) + "/settings/marlo.ini", "; settings\n");
    }

    std::string outcome(const std::string &metadata)
    {
        tree.write("data/php/configurations/" + sha256Hex(php) + "/profile.json", metadata);
        try {
            return phpProfileEnvironment(php, tree.path("data")) ? "environment" : "none";
        } catch (const FrontError &error) {
            return error.what();
        }
    }
};

TEST(PHPProfile, NamesTheRecordThatIsNotOne)
{
    ProfileFixture fixture;
    const std::string owner = R"("executable":")" + fixture.php + R"(")";
    const std::string damaged = "The PHP configuration profile record " + fixture.profile +
                                "/profile.json is damaged. Restore its profile before continuing.";
    const std::string differentRuntime =
        "This PHP configuration belongs to a different runtime. Restore its profile before continuing.";
    struct Case
    {
        const char *label;
        std::string metadata;
        std::string expected;
    };
    const Case cases[] = {
        {"whole", "{\"schemaVersion\":1," + owner + "}", "environment"},
        {"fraction", "{\"schemaVersion\":1.5," + owner + "}", damaged},
        {"a number for the executable", R"({"schemaVersion":1,"executable":7})", damaged},
        {"not JSON", "{\"schemaVersion\":", damaged},
        {"schema 2", "{\"schemaVersion\":2," + owner + "}", differentRuntime},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fixture.outcome(c.metadata), c.expected);
    }
}

} // namespace
