#include "core/software/PHPRuntimeVersion.h"

#include <algorithm>
#include <vector>

#include <QStringList>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using Stage = PHPRuntimeVersion::Stage;

TEST(PHPRuntimeVersion, ParsesReleasesAndPreviews)
{
    const auto candidate = PHPRuntimeVersion::parse(QStringLiteral("8.4.0RC1"));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(*candidate, (PHPRuntimeVersion{8, 4, 0, Stage::releaseCandidate, 1}));
    EXPECT_TRUE(candidate->isPrerelease());
    EXPECT_EQ(candidate->prereleaseLabel(), QStringLiteral("RC 1"));

    const auto release = PHPRuntimeVersion::parse(QStringLiteral("8.3.12"));
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, (PHPRuntimeVersion{8, 3, 12, Stage::stable, 0}));
    EXPECT_FALSE(release->isPrerelease());
    EXPECT_FALSE(release->prereleaseLabel());
    EXPECT_EQ(release->releaseLine(), QStringLiteral("8.3"));
    EXPECT_EQ(release->numericComponents(), (std::array<std::int64_t, 3>{8, 3, 12}));

    EXPECT_EQ(PHPRuntimeVersion::parse(QStringLiteral("8.5.0beta3"))->prereleaseLabel(),
              QStringLiteral("Beta 3"));
    EXPECT_EQ(PHPRuntimeVersion::parse(QStringLiteral("8.5.0alpha2"))->prereleaseLabel(),
              QStringLiteral("Alpha 2"));
    EXPECT_TRUE(PHPRuntimeVersion::parse(QStringLiteral("0.0.0")));
    EXPECT_TRUE(PHPRuntimeVersion::parse(QStringLiteral("9223372036854775807.0.0")));
}

TEST(PHPRuntimeVersion, RefusesEveryOtherForm)
{
    const char *const refused[] = {
        "8.4",
        "8.4.0.1",
        "v8.4.0",
        "8.4.0 ",
        "8.4.0\n",
        " 8.4.0",
        "08.4.0",
        "8.04.0",
        "8.4.00",
        "8.4.0rc1",
        "8.4.0Rc1",
        "8.4.0-RC1",
        "8.4.0 RC1",
        "8.4.0RC",
        "8.4.0RC0",
        "8.4.0RC01",
        "8.4.0dev",
        "8.4.0beta",
        "",
        "8..0",
        "8.4.0RC1x",
        "8.4.0alpha1beta1",
        "9223372036854775808.0.0",
        "8.4.0RC9223372036854775808",
        "８.4.0",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PHPRuntimeVersion::parse(QString::fromUtf8(text)));
    }
}

TEST(PHPRuntimeVersion, CapsTheLengthBeforeMatching)
{
    const QString longMatch = QStringLiteral("10000000000.20000000000.3000000000RC1000000000");
    ASSERT_EQ(longMatch.toUtf8().size(), 46);
    EXPECT_TRUE(PHPRuntimeVersion::parse(longMatch));
    EXPECT_TRUE(PHPRuntimeVersion::parse(QStringLiteral("100") + longMatch.mid(2)));    // 47 bytes
    EXPECT_TRUE(PHPRuntimeVersion::parse(QStringLiteral("1000") + longMatch.mid(2)));   // 48 bytes
    EXPECT_FALSE(PHPRuntimeVersion::parse(QStringLiteral("10000") + longMatch.mid(2))); // 49 bytes
}

TEST(PHPRuntimeVersion, OrdersPreviewsBeforeTheirRelease)
{
    const QStringList ordered = {
        QStringLiteral("8.4.0alpha1"), QStringLiteral("8.4.0alpha2"), QStringLiteral("8.4.0beta1"),
        QStringLiteral("8.4.0RC1"),    QStringLiteral("8.4.0RC2"),    QStringLiteral("8.4.0RC10"),
        QStringLiteral("8.4.0"),       QStringLiteral("8.4.1alpha1"), QStringLiteral("8.10.0"),
    };
    for (qsizetype i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(ordered[i].toStdString());
        const auto lower = *PHPRuntimeVersion::parse(ordered[i]);
        const auto higher = *PHPRuntimeVersion::parse(ordered[i + 1]);
        EXPECT_LT(lower, higher);
        EXPECT_FALSE(higher < lower);
        EXPECT_LE(lower, lower);
    }
}

TEST(PHPRuntimeVersion, StageRawValues)
{
    EXPECT_EQ(phpRuntimeStageFromRawValue(0), Stage::alpha);
    EXPECT_EQ(phpRuntimeStageFromRawValue(3), Stage::stable);
    EXPECT_FALSE(phpRuntimeStageFromRawValue(4));
    EXPECT_FALSE(phpRuntimeStageFromRawValue(-1));
}

} // namespace
} // namespace kiv
