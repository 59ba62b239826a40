#include "core/serving/SitePHPArguments.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(SitePHPArguments, AcceptsOnlyAllowListedSettings)
{
    struct Case
    {
        const char *label;
        QStringList arguments;
        bool allowed;
    };
    const Case cases[] = {
        {"none", {}, true},
        {"limits", {"-d", "memory_limit=512M", "-d", "display_errors=1"}, true},
        {"loads code", {"-d", "auto_prepend_file=/tmp/evil.php"}, false},
        {"loads an extension", {"-d", "zend_extension=/tmp/x.so"}, false},
        {"another flag", {"-c", "/tmp/php.ini"}, false},
        {"a bare setting", {"memory_limit=1G"}, false},
        {"-d without a value", {"-d"}, false},
        {"no equals sign", {"-d", "memory_limit"}, false},
        {"a line break", {"-d", "memory_limit=1G\nauto_prepend_file=/x"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.allowed) {
            EXPECT_NO_THROW(SitePHPArguments::requireAllowed(c.arguments));
        } else {
            EXPECT_THROW(SitePHPArguments::requireAllowed(c.arguments), KIVError);
        }
    }
}

} // namespace
} // namespace kiv
