#include "core/packages/php/PHPReleaseCompatibility.h"

#include <algorithm>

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

// Debian's build: its profile says what the package holds (no SPX; Debian's Xdebug), PHP's own
// modules follow the version, and the load order puts every module after those it needs.
TEST(PHPReleaseCompatibility, TheDebianBuild)
{
    using PHPReleaseCompatibility::Build;
    const QString version = QStringLiteral("8.2.37");
    const std::map<QString, QString> debian = PHPReleaseCompatibility::moduleVersions(version, Build::debian);
    EXPECT_EQ(debian.at(QStringLiteral("mbstring")), version);
    EXPECT_EQ(debian.at(QStringLiteral("mysqlnd")), QStringLiteral("mysqlnd 8.2.37"));
    EXPECT_EQ(debian.at(QStringLiteral("xdebug")), QStringLiteral("3.2.0"));
    EXPECT_FALSE(debian.contains(QStringLiteral("spx")));
    EXPECT_FALSE(debian.contains(QStringLiteral("sodium"))) << "built into Debian's PHP";

    const Profile profile = PHPReleaseCompatibility::profile(version, Build::debian);
    EXPECT_EQ(profile.id, PHPReleaseCompatibility::debianProfileID);
    EXPECT_EQ(profile.unsupportedSharedModules, QStringList{QStringLiteral("spx")});
    EXPECT_TRUE(profile.unsupportedBuiltInModules.isEmpty());
    EXPECT_EQ(profile.supportedSharedModules.size(), static_cast<qsizetype>(debian.size()));
    EXPECT_TRUE(std::is_sorted(profile.supportedSharedModules.begin(), profile.supportedSharedModules.end()));
    EXPECT_EQ(PHPReleaseCompatibility::buildOf(profile), Build::debian);
    EXPECT_EQ(PHPReleaseCompatibility::buildOf(PHPReleaseCompatibility::profile(version)), Build::release);
    EXPECT_EQ(PHPReleaseCompatibility::buildOf(std::nullopt), Build::release);

    std::vector<QString> order;
    for (const PHPReleaseCompatibility::ModuleLoad &module :
         PHPReleaseCompatibility::loadOrder(version, Build::debian)) {
        order.push_back(module.name);
        EXPECT_EQ(module.zend,
                  module.name == QLatin1String("opcache") || module.name == QLatin1String("xdebug"))
            << module.name.toStdString();
    }
    const auto position = [&order](const char *name) {
        return std::find(order.begin(), order.end(), QString::fromLatin1(name)) - order.begin();
    };
    const std::pair<const char *, const char *> needs[] = {
        {"mysqli", "mysqlnd"}, {"pdo_mysql", "mysqlnd"}, {"pdo_mysql", "pdo"}, {"pdo_sqlite", "pdo"},
        {"redis", "igbinary"}, {"xsl", "dom"},           {"dom", "xml"},
    };
    for (const auto &[module, needed] : needs) {
        EXPECT_LT(position(needed), position(module)) << module << " needs " << needed;
    }
    const std::map<QString, QString> files{{QStringLiteral("pdo_mysql"), QStringLiteral("/m/pdo_mysql.so")},
                                           {QStringLiteral("opcache"), QStringLiteral("/m/opcache.so")},
                                           {QStringLiteral("unknown"), QStringLiteral("/m/unknown.so")}};
    EXPECT_EQ(PHPReleaseCompatibility::loadArguments(version, Build::debian, files),
              (QStringList{"-d", "zend_extension=/m/opcache.so", "-d", "extension=/m/pdo_mysql.so"}));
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
