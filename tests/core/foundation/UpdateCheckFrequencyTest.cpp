#include "core/foundation/UpdateCheckFrequency.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(UpdateCheckFrequency, IsDueOnceItsIntervalHasPassed)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    struct Case
    {
        const char *label;
        UpdateCheckFrequency frequency;
        std::optional<qint64> secondsAgo;
        bool due;
    };
    const Case cases[] = {
        {"daily, exactly a day", UpdateCheckFrequency::daily, 86'400, true},
        {"daily, a second short", UpdateCheckFrequency::daily, 86'399, false},
        {"weekly, never checked", UpdateCheckFrequency::weekly, std::nullopt, true},
        {"weekly, six days", UpdateCheckFrequency::weekly, 6 * 86'400, false},
        {"manual, never checked", UpdateCheckFrequency::manual, std::nullopt, false},
        {"manual, long ago", UpdateCheckFrequency::manual, 10'000'000, false},
        {"last check in the future", UpdateCheckFrequency::daily, -200'000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<QDateTime> lastCheck;
        if (c.secondsAgo) {
            lastCheck = now.addSecs(-*c.secondsAgo);
        }
        EXPECT_EQ(isDue(c.frequency, lastCheck, now), c.due);
    }
}

TEST(UpdateCheckFrequency, RawValuesRoundTripAndTitlesAreNotRawValues)
{
    for (const UpdateCheckFrequency frequency : allUpdateCheckFrequencies) {
        EXPECT_EQ(updateCheckFrequencyFromRawValue(rawValue(frequency)), frequency);
    }
    EXPECT_EQ(title(UpdateCheckFrequency::daily), "Daily");
    EXPECT_EQ(updateCheckFrequencyFromRawValue("Daily"), std::nullopt);
    EXPECT_EQ(updateCheckFrequencyFromRawValue(""), std::nullopt);
}

} // namespace
} // namespace kiv
