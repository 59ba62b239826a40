#include "core/software/RuntimeInstallation.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/software/RuntimeProject.h"

namespace kiv {
namespace {

RuntimeInstallation decoded(const char *text)
{
    return nlohmann::json::parse(text).get<RuntimeInstallation>();
}

TEST(RuntimeInstallation, DecodesTheStoredFormAndRenamesTheSiblingSource)
{
    const RuntimeInstallation withoutFlag =
        decoded(R"({"family":"node","version":"22.3.0","executablePath":"/n","source":"Marlo"})");
    EXPECT_FALSE(withoutFlag.isDefault);
    EXPECT_EQ(withoutFlag.source, "KIV");
    EXPECT_TRUE(withoutFlag.isManaged());
    EXPECT_FALSE(
        decoded(R"({"family":"node","version":"1.0.0","executablePath":"/n","source":"S","isDefault":null})")
            .isDefault);
    EXPECT_EQ(RuntimeInstallation::make(RuntimeFamily::php, "8.4.1", "/p", "marlo").source, "marlo");

    const char *refused[] = {
        R"({"family":"node","version":"1.0.0","executablePath":"/n"})",
        R"({"family":"PHP","version":"1.0.0","executablePath":"/n","source":"S"})",
        R"({"family":"php","version":1,"executablePath":"/n","source":"S"})",
        R"({"family":"php","version":"1","executablePath":"/n","source":"S","isDefault":"yes"})",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(decoded(text));
    }
}

TEST(RuntimeInstallation, RoundTripsWithAllFiveKeys)
{
    const RuntimeInstallation installation{RuntimeFamily::bun, "1.2.3", "/b/bun", "System", true};
    const nlohmann::json json = installation;
    EXPECT_EQ(json.size(), 5U);
    EXPECT_EQ(json.get<RuntimeInstallation>(), installation);
    RuntimeInstallation other = installation;
    other.isDefault = false;
    EXPECT_NE(other, installation);
    EXPECT_EQ(other.id(), installation.id());
}

TEST(RuntimeInstallation, AcceptsOnlyVersionTexts)
{
    for (const char *valid :
         {"8.4.1", "8.4.0RC1", "8.5.0alpha2", "22.3.0", "1.2.3-beta.1", "1.2.3+build.7", "01.2.3"}) {
        EXPECT_TRUE(isValidRuntimeVersion(QString::fromUtf8(valid))) << valid;
    }
    for (const char *invalid : {"8.4", "v8.4.1", "8.4.1 ", "1.2.3-", "8.4.1\n", "", "١.٢.٣"}) {
        EXPECT_FALSE(isValidRuntimeVersion(QString::fromUtf8(invalid))) << invalid;
    }
}

TEST(RuntimeProject, PrefersNewestThenManagedThenSourceAndPath)
{
    const std::vector<RuntimeInstallation> installations{
        {RuntimeFamily::php, "8.3.0", "/a", "System", false},
        {RuntimeFamily::node, "22.0.0", "/n", "System", false},
        {RuntimeFamily::php, "8.4.1", "/z", "System", false},
        {RuntimeFamily::php, "8.4.1", "/y", "KIV", false},
        {RuntimeFamily::php, "8.5.0RC1", "/r", "KIV", false},
        {RuntimeFamily::php, "8.4.1", "/b", "Homebrew", false},
    };
    QStringList order;
    for (const RuntimeInstallation &installation :
         RuntimeProject::orderedInstallations(installations, RuntimeFamily::php)) {
        order << installation.executablePath;
    }
    EXPECT_EQ(order, QStringList({"/r", "/y", "/b", "/z", "/a"}));
    EXPECT_EQ(RuntimeProject::fallbackInstallation(installations, RuntimeFamily::php)->executablePath, "/y");
    EXPECT_FALSE(RuntimeProject::fallbackInstallation(installations, RuntimeFamily::bun));
}

} // namespace
} // namespace kiv
