#include "core/packages/php/PHPReleaseCompatibility.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/packages/trust/JsonDecoding.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using PHPReleaseCompatibility::Profile;

std::map<QString, QString> modules(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    std::map<QString, QString> result;
    for (const auto &[name, version] : entries) {
        result.emplace(QString::fromUtf8(name), QString::fromUtf8(version));
    }
    return result;
}

TEST(PHPReleaseCompatibility, ModuleTables)
{
    struct Case
    {
        const char *version;
        std::map<QString, QString> expected;
    };
    const Case cases[] = {
        {"8.6.0alpha1",
         modules({{"intl", "8.6.0alpha1"}, {"sodium", "8.6.0alpha1"}, {"xdebug", "3.6.0alpha1"}})},
        {"8.6.0RC2", modules({{"intl", "8.6.0RC2"}, {"sodium", "8.6.0RC2"}, {"xdebug", "3.6.0alpha1"}})},
        {"8.6.0",
         modules({{"intl", "8.6.0"}, {"sodium", "8.6.0"}, {"xdebug", "3.6.0alpha1"}, {"spx", "0.4.22"}})},
        {"8.4.12",
         modules({{"intl", "8.4.12"}, {"sodium", "8.4.12"}, {"xdebug", "3.5.3"}, {"spx", "0.4.22"}})},
        {"8.5.0beta1",
         modules({{"intl", "8.5.0beta1"}, {"sodium", "8.5.0beta1"}, {"xdebug", "3.5.3"}, {"spx", "0.4.22"}})},
        {"8.6", modules({{"intl", "8.6"}, {"sodium", "8.6"}, {"xdebug", "3.5.3"}, {"spx", "0.4.22"}})},
        {"8.6.x",
         modules({{"intl", "8.6.x"}, {"sodium", "8.6.x"}, {"xdebug", "3.6.0alpha1"}, {"spx", "0.4.22"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(PHPReleaseCompatibility::moduleVersions(QString::fromUtf8(c.version)), c.expected);
    }
}

TEST(PHPReleaseCompatibility, TheTwoProfiles)
{
    const Profile preview = PHPReleaseCompatibility::profile(QStringLiteral("8.6.0alpha1"));
    EXPECT_EQ(preview, (Profile{
                           .schemaVersion = 1,
                           .id = QStringLiteral("php-8.6-preview-v1"),
                           .phpVersion = QStringLiteral("8.6.0alpha1"),
                           .unsupportedBuiltInModules = {"apcu", "igbinary", "imagick", "imap", "msgpack",
                                                         "pdo_sqlsrv", "redis", "sqlsrv"},
                           .unsupportedSharedModules = {"spx"},
                           .supportedSharedModules = {"intl", "sodium", "xdebug"},
                       }));
    const Profile full = PHPReleaseCompatibility::profile(QStringLiteral("8.4.12"));
    EXPECT_EQ(full, (Profile{
                        .schemaVersion = 1,
                        .id = QStringLiteral("full-v1"),
                        .phpVersion = QStringLiteral("8.4.12"),
                        .supportedSharedModules = {"intl", "sodium", "spx", "xdebug"},
                    }));
    EXPECT_EQ(PHPReleaseCompatibility::profile(QStringLiteral("8.6.0")).id, QStringLiteral("full-v1"));
    EXPECT_TRUE(PHPReleaseCompatibility::unavailableBuiltInModules(QStringLiteral("8.6.0")).empty());
    EXPECT_EQ(PHPReleaseCompatibility::profile(QStringLiteral(" not a version ")).phpVersion,
              QStringLiteral(" not a version "));
}

TEST(PHPReleaseCompatibility, ProfileJsonRoundTripsAndRefusesOtherKeys)
{
    const Profile preview = PHPReleaseCompatibility::profile(QStringLiteral("8.6.0beta1"));
    const nlohmann::json json = preview;
    EXPECT_EQ(json.get<Profile>(), preview);

    const auto fieldError = [](const nlohmann::json &candidate) -> std::string {
        try {
            (void)candidate.get<Profile>();
        } catch (const nlohmann::json::exception &error) {
            return error.what();
        }
        return "decoded";
    };
    nlohmann::json extra = json;
    extra["comment"] = "x";
    nlohmann::json missing = json;
    missing.erase("supportedSharedModules");
    nlohmann::json capital = json;
    capital["SchemaVersion"] = capital["schemaVersion"];
    capital.erase("schemaVersion");
    for (const nlohmann::json &candidate : {extra, missing, capital}) {
        EXPECT_EQ(fieldError(candidate), "Unknown or missing PHP runtime profile field.");
    }
    nlohmann::json wrongType = json;
    wrongType["id"] = nullptr;
    EXPECT_NE(fieldError(wrongType), "decoded");
    nlohmann::json fraction = json;
    fraction["schemaVersion"] = 1.5;
    EXPECT_NE(fieldError(fraction), "decoded");

    // Values are not judged by the decoder, only by comparing with the computed profile.
    nlohmann::json reordered = json;
    reordered["supportedSharedModules"] = {"xdebug", "sodium", "intl"};
    EXPECT_NE(reordered.get<Profile>(), preview);
}

} // namespace
} // namespace kiv
