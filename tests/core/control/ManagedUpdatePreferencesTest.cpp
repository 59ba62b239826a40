#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/control/ManagedUpdatePreferences.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ManagedUpdatePreferences, IsDueSixHoursAfterTheLastAttempt)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ManagedUpdatePreferences preferences;
    EXPECT_FALSE(preferences.isDue(now));
    EXPECT_FALSE(preferences.nextAutomaticCheck());

    preferences.automatic = true;
    EXPECT_TRUE(preferences.isDue(now));
    EXPECT_LE(std::abs(preferences.nextAutomaticCheck()->secsTo(now)), 5);

    preferences.lastAutomaticAttempt = now.addSecs(-21599);
    EXPECT_FALSE(preferences.isDue(now));
    EXPECT_EQ(preferences.nextAutomaticCheck(), now.addSecs(1));
    preferences.lastAutomaticAttempt = now.addSecs(-21600);
    EXPECT_TRUE(preferences.isDue(now));
}

TEST(ManagedUpdatePreferences, NamesRuntimesByTheirReleaseLine)
{
    EXPECT_EQ(ManagedUpdatePreferences::runtimeID(RuntimeFamily::php, u"8.5.12"_s), u"runtime:php:8.5"_s);
    EXPECT_EQ(ManagedUpdatePreferences::runtimeID(RuntimeFamily::php, u"8.5.0RC1"_s), u"runtime:php:8.5"_s);
    EXPECT_EQ(ManagedUpdatePreferences::runtimeID(RuntimeFamily::node, u"22.11.0"_s), u"runtime:node:22"_s);
    EXPECT_EQ(ManagedUpdatePreferences::runtimeID(RuntimeFamily::bun, u"1.2.3"_s), u"runtime:bun:1"_s);
}

TEST(ManagedUpdatePreferences, RoundTripsThroughJson)
{
    ManagedUpdatePreferences preferences;
    preferences.automatic = true;
    preferences.excluded = {u"runtime:php:8.5"_s, u"service:redis"_s};
    nlohmann::json json = preferences;
    EXPECT_FALSE(json.contains("lastAutomaticAttempt"));
    EXPECT_EQ(json.get<ManagedUpdatePreferences>(), preferences);

    json["lastAutomaticAttempt"] = 0.0;
    EXPECT_EQ(json.get<ManagedUpdatePreferences>().lastAutomaticAttempt,
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    json.erase("excluded");
    EXPECT_THROW(json.get<ManagedUpdatePreferences>(), nlohmann::json::exception);
}

} // namespace
} // namespace kiv
