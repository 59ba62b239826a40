#include "core/phpbuild/ReleaseVersionRule.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

TEST(ReleaseVersionRule, AcceptsExactReleasesAndOnlyPHP86Previews)
{
    struct Case
    {
        const char *version;
        bool accepted;
    };
    const Case cases[] = {
        {"8.1.30", false},     {"8.7.0", false},   {"9.0.0", false}, {"8.5.0RC1", false},
        {"8.4", false},        {"8.2.0", true},    {"8.5.9", true},  {"8.6.0", true},
        {"8.6.0alpha1", true}, {"8.6.0RC2", true}, {"8.2.32", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        if (c.accepted) {
            EXPECT_NO_THROW(ReleaseVersionRule::checkVersion(QString::fromLatin1(c.version)));
        } else {
            try {
                ReleaseVersionRule::checkVersion(QString::fromLatin1(c.version));
                ADD_FAILURE() << "accepted";
            } catch (const KIVError &error) {
                EXPECT_EQ(error.message(), QStringLiteral("Release builds support exact PHP 8.2\u20138.6 "
                                                          "versions, including reviewed PHP 8.6 previews."));
            }
        }
    }
}

TEST(ReleaseVersionRule, ComparesDigitRunsAsNumbers)
{
    struct Case
    {
        const char *left;
        const char *right;
        int order;
    };
    const Case cases[] = {
        {"8.3.20", "8.4", -1},  {"8.4.0RC1", "8.4", 1}, {"8.4.0", "8.4", 1},
        {"8.10.0", "8.9.0", 1}, {"8.4", "8.4", 0},      {"8.2.32", "8.5", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(
            ReleaseVersionRule::compareNumerically(QString::fromLatin1(c.left), QString::fromLatin1(c.right)),
            c.order);
    }
    EXPECT_EQ(ReleaseVersionRule::lineKey(QStringLiteral("8.4.0RC1")), QStringLiteral("84"));
    EXPECT_EQ(ReleaseVersionRule::lineKey(QStringLiteral("8")), QString());
}

} // namespace
} // namespace kiv
