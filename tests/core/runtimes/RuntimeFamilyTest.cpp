#include "core/software/RuntimeFamily.h"

#include <algorithm>
#include <random>
#include <vector>

#include <QStringList>

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct Case
{
    const char *label;
    RuntimeFamily family;
    QString first;
    QString second;
    std::strong_ordering expected;
};

TEST(RuntimeFamily, ComparesVersionsByFamily)
{
    const auto less = std::strong_ordering::less;
    const auto equal = std::strong_ordering::equal;
    const Case cases[] = {
        {"php preview before release", RuntimeFamily::php, "8.4.0RC1", "8.4.0", less},
        {"php same", RuntimeFamily::php, "8.4.0", "8.4.0", equal},
        {"php numeric minor", RuntimeFamily::php, "8.9.0", "8.10.0", less},
        {"php unparsable shorter text first", RuntimeFamily::php, "8.4", "8.4.0", less},
        {"php both unparsable", RuntimeFamily::php, "8.4", "8.10", less},
        {"node digit runs by value", RuntimeFamily::node, "22.1.0", "22.10.0", less},
        {"node 9 before 10", RuntimeFamily::node, "9.0.0", "10.0.0", less},
        {"node release before its pre-release", RuntimeFamily::node, "22.0.0", "22.0.0-rc.1", less},
        {"bun same", RuntimeFamily::bun, "1.2.0", "1.2.0", equal},
        {"bun case-sensitive", RuntimeFamily::bun, "1.2.0-B", "1.2.0-a", less},
        {"huge digit runs", RuntimeFamily::node, "1.99999999999999999999999", "1.100000000000000000000000",
         less},
        {"leading zeros break ties", RuntimeFamily::node, "1.2", "1.02", less},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(compareVersions(c.family, c.first, c.second), c.expected);
        EXPECT_EQ(compareVersions(c.family, c.second, c.first), 0 <=> c.expected);
    }
}

TEST(RuntimeFamily, PHPOrderHasNoCycles)
{
    // Parsed order alone says 8.4.0RC1 < 8.4.0, text order alone 8.4.0 < 8.4.0-x < 8.4.0RC1: a
    // cycle that would leave sorting undefined. Texts that extend a release's text go after all
    // versions of that release.
    const auto php = [](const char *a, const char *b) {
        return compareVersions(RuntimeFamily::php, QString::fromUtf8(a), QString::fromUtf8(b));
    };
    EXPECT_TRUE(php("8.4.0RC1", "8.4.0") < 0);
    EXPECT_TRUE(php("8.4.0", "8.4.0-x") < 0);
    EXPECT_TRUE(php("8.4.0RC1", "8.4.0-x") < 0);
    EXPECT_TRUE(php("8.4.0RC0", "8.4.0") > 0);
    EXPECT_TRUE(php("8.4.0", "8.4.00") < 0);
    EXPECT_TRUE(php("8.4", "8.4.0alpha1") < 0);
    EXPECT_TRUE(php("8.4.0-x", "8.4.1alpha1") < 0);

    // Transitivity and antisymmetry over every triple of a mixed set, then a sort that must not
    // depend on the input order.
    const QStringList texts = {
        "8.4.0RC1", "8.4.0",       "8.4.0-x",    "8.4.0.1", "8.4.0RC", "8.4.0RC0",
        "8.4.00",   "8.4.0alpha1", "8.4.0beta2", "8.4.0Z",  "8.4",     "8.4.1",
        "8.4.1RC1", "8.10.0",      "08.4.0",     "8.4.0 ",  "",        "x",
    };
    for (const QString &a : texts) {
        for (const QString &b : texts) {
            const auto ab = compareVersions(RuntimeFamily::php, a, b);
            ASSERT_EQ(ab, 0 <=> compareVersions(RuntimeFamily::php, b, a))
                << a.toStdString() << " " << b.toStdString();
            ASSERT_EQ(ab == 0, a == b);
            for (const QString &c : texts) {
                if (ab < 0 && compareVersions(RuntimeFamily::php, b, c) < 0) {
                    ASSERT_TRUE(compareVersions(RuntimeFamily::php, a, c) < 0)
                        << a.toStdString() << " < " << b.toStdString() << " < " << c.toStdString();
                }
            }
        }
    }
    const auto byVersion = [](const QString &a, const QString &b) {
        return compareVersions(RuntimeFamily::php, a, b) < 0;
    };
    QStringList sorted = texts;
    std::sort(sorted.begin(), sorted.end(), byVersion);
    std::mt19937 shuffler(7);
    for (int round = 0; round < 20; ++round) {
        QStringList shuffled = texts;
        std::shuffle(shuffled.begin(), shuffled.end(), shuffler);
        std::sort(shuffled.begin(), shuffled.end(), byVersion);
        EXPECT_EQ(shuffled, sorted);
    }
}

TEST(RuntimeFamily, RecognisesPrereleases)
{
    EXPECT_TRUE(isPrereleaseVersion(RuntimeFamily::php, QStringLiteral("8.5.0alpha2")));
    EXPECT_FALSE(isPrereleaseVersion(RuntimeFamily::php, QStringLiteral("8.5.0")));
    EXPECT_FALSE(isPrereleaseVersion(RuntimeFamily::php, QStringLiteral("8.5")));
    EXPECT_FALSE(isPrereleaseVersion(RuntimeFamily::php, QStringLiteral("8.5.0-dev")));
    EXPECT_TRUE(isPrereleaseVersion(RuntimeFamily::node, QStringLiteral("22.0.0-rc.1")));
    EXPECT_FALSE(isPrereleaseVersion(RuntimeFamily::node, QStringLiteral("22.0.0")));
    EXPECT_FALSE(isPrereleaseVersion(RuntimeFamily::bun, QStringLiteral("1.2.0")));
}

TEST(RuntimeFamily, RawValuesRoundTrip)
{
    for (RuntimeFamily family : {RuntimeFamily::php, RuntimeFamily::node, RuntimeFamily::bun}) {
        EXPECT_EQ(runtimeFamilyFromRawValue(rawValue(family)), family);
    }
    EXPECT_EQ(rawValue(RuntimeFamily::node), QStringLiteral("node"));
    EXPECT_FALSE(runtimeFamilyFromRawValue(QStringLiteral("PHP")));
}

} // namespace
} // namespace kiv
