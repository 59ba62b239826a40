#include "core/packages/php/PrebuiltPHPPackage.h"

#include <functional>
#include <set>
#include <system_error>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltPHPPackageTests {

using namespace Qt::StringLiterals;
using PrebuiltPHPDownload::Package;
namespace Catalogue = test::PHPCatalogueFixture;

const QString invalidMessage =
    QStringLiteral("KIV’s PHP catalog contains an invalid or unsupported package.");
const QString profileMessage =
    QStringLiteral("KIV's PHP package has an unsupported or missing compatibility profile.");

/// The message `check` fails with, or "valid".
QString failureOf(const std::function<void()> &check)
{
    try {
        check();
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("valid");
}

TEST(PrebuiltPHPPackage, PackageRule)
{
    struct Case
    {
        const char *label;
        std::function<void(Package &)> change;
        QString expected;
    };
    const QString valid = QStringLiteral("valid");
    const QString digest(64, u'a');
    const Case cases[] = {
        {"unchanged", [](Package &) {}, valid},
        {"id of 160 characters", [](Package &p) { p.id = QString(160, u'a'); }, valid},
        {"id of 161 characters", [](Package &p) { p.id = QString(161, u'a'); }, invalidMessage},
        {"id starting with a dot", [](Package &p) { p.id = QStringLiteral(".php"); }, invalidMessage},
        {"id starting with a hyphen", [](Package &p) { p.id = QStringLiteral("-php"); }, invalidMessage},
        {"id with a line break at the end", [](Package &p) { p.id = QStringLiteral("php\n"); },
         invalidMessage},
        {"recipe 3", [](Package &p) { p.recipe = 3; }, invalidMessage},
        {"aarch64", [](Package &p) { p.architecture = QStringLiteral("aarch64"); }, invalidMessage},
        {"x86_64", [](Package &p) { p.architecture = QStringLiteral("x86_64"); }, valid},
        {"arm64", [](Package &p) { p.architecture = QStringLiteral("arm64"); }, valid},
        {"minimum of one number", [](Package &p) { p.minimumMacOS = QStringLiteral("14"); }, invalidMessage},
        {"minimum of three numbers", [](Package &p) { p.minimumMacOS = QStringLiteral("2.17.1"); }, valid},
        {"minimum with a line break", [](Package &p) { p.minimumMacOS = QStringLiteral("2.17\n"); },
         invalidMessage},
        {"archive with a doubled slash",
         [](Package &p) { p.archive.path = QStringLiteral("releases/php//php.tar.gz"); }, invalidMessage},
        {"archive with a dot piece",
         [](Package &p) { p.archive.path = QStringLiteral("releases/php/./php.tar.gz"); }, invalidMessage},
        {"archive ending .tgz", [](Package &p) { p.archive.path = QStringLiteral("releases/php/php.tgz"); },
         invalidMessage},
        {"archive with a percent",
         [](Package &p) { p.archive.path = QStringLiteral("releases/php/p%68p.tar.gz"); }, invalidMessage},
        {"archive outside releases/php",
         [](Package &p) { p.archive.path = QStringLiteral("releases/bun/php.tar.gz"); }, invalidMessage},
        {"upper-case archive digest", [](Package &p) { p.archive.sha256 = QString(64, u'A'); },
         invalidMessage},
        {"archive size 0", [](Package &p) { p.archive.size = 0; }, invalidMessage},
        {"archive size 256,000,000", [](Package &p) { p.archive.size = 256'000'000; }, valid},
        {"archive size 256,000,001", [](Package &p) { p.archive.size = 256'000'001; }, invalidMessage},
        {"one module more",
         [](Package &p) { p.modules.emplace(QStringLiteral("redis"), QStringLiteral("6.0.0")); },
         invalidMessage},
        {"one module version off",
         [](Package &p) { p.modules[QStringLiteral("xdebug")] = QStringLiteral("3.5.2"); }, invalidMessage},
        {"extra shared object",
         [digest](Package &p) { p.files.emplace(QStringLiteral("modules/redis.so"), digest); },
         invalidMessage},
        {"spx without its web interface",
         [](Package &p) { p.files.erase(QStringLiteral("web-ui/index.html")); }, invalidMessage},
        {"no php-fpm", [](Package &p) { p.files.erase(QStringLiteral("bin/php-fpm")); }, invalidMessage},
        {"no licence", [](Package &p) { p.files.erase(QStringLiteral("licenses/PHP.txt")); }, invalidMessage},
        {"upper-case file digest", [](Package &p) { p.files[QStringLiteral("bin/php")] = QString(64, u'B'); },
         invalidMessage},
        {"receipt.json at the root",
         [digest](Package &p) { p.files.emplace(QStringLiteral("receipt.json"), digest); }, invalidMessage},
        {"receipt.json in a folder",
         [digest](Package &p) { p.files.emplace(QStringLiteral("licenses/receipt.json"), digest); }, valid},
        {"file path with a backslash",
         [digest](Package &p) { p.files.emplace(QStringLiteral("licenses\\x"), digest); }, invalidMessage},
        {"file path with a line separator",
         [digest](Package &p) { p.files.emplace(QStringLiteral("licenses/a\u2028b"), digest); },
         invalidMessage},
        {"file path with DEL and non-ASCII",
         [digest](Package &p) { p.files.emplace(QStringLiteral("licenses/\u007fé"), digest); }, valid},
        {"file path of 512 bytes",
         [digest](Package &p) { p.files.emplace(QStringLiteral("licenses/") + QString(503, u'x'), digest); },
         invalidMessage},
        {"4,097 files",
         [digest](Package &p) {
             for (int i = 0; p.files.size() < 4'097; ++i) {
                 p.files.emplace(QStringLiteral("licenses/%1").arg(i), digest);
             }
         },
         invalidMessage},
        {"stable declaring another profile",
         [](Package &p) {
             p.runtimeProfile = PHPReleaseCompatibility::profile(p.phpVersion);
             p.runtimeProfile->id = QStringLiteral("php-8.6-preview-v1");
         },
         profileMessage},
        {"stable declaring its own profile",
         [](Package &p) { p.runtimeProfile = PHPReleaseCompatibility::profile(p.phpVersion); }, valid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package = Catalogue::package(QStringLiteral("8.4.12"));
        c.change(package);
        EXPECT_EQ(failureOf([&] { PrebuiltPHPDownload::validate(package); }), c.expected);
    }
}

TEST(PrebuiltPHPPackage, VersionsAndPreviews)
{
    struct Case
    {
        const char *version;
        bool dropProfileFile;
        QString expected;
    };
    const Case cases[] = {
        {"8.1.30", false, invalidMessage},
        {"7.4.33", false, invalidMessage},
        {"8.2.0", false, QStringLiteral("valid")},
        {"8.5.0beta1", false, QStringLiteral("valid")},
        {"8.6.0alpha1", false, QStringLiteral("valid")},
        {"8.6.0alpha1", true, profileMessage},
        {"8.4", false, invalidMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        Package package = Catalogue::package(QString::fromUtf8(c.version));
        if (c.dropProfileFile) {
            package.files.erase(PHPReleaseCompatibility::profileFilePath);
        }
        EXPECT_EQ(failureOf([&] { PrebuiltPHPDownload::validate(package); }), c.expected);
    }
    Package preview = Catalogue::package(QStringLiteral("8.5.0RC1"));
    preview.runtimeProfile.reset();
    EXPECT_EQ(failureOf([&] { PrebuiltPHPDownload::validate(preview); }), profileMessage);
}

/// A Debian build's entry: Debian's modules, one shared object each, its profile and profile file.
Package debianPackage(const QString &version)
{
    Package package = Catalogue::package(version);
    package.modules =
        PHPReleaseCompatibility::moduleVersions(version, PHPReleaseCompatibility::Build::debian);
    for (auto file = package.files.begin(); file != package.files.end();) {
        file = file->first.startsWith(QLatin1String("modules/")) ||
                       file->first.startsWith(QLatin1String("web-ui/"))
                   ? package.files.erase(file)
                   : std::next(file);
    }
    for (const auto &[name, moduleVersion] : package.modules) {
        package.files.emplace(QStringLiteral("modules/") + name + QStringLiteral(".so"), QString(64, u'e'));
    }
    package.runtimeProfile =
        PHPReleaseCompatibility::profile(version, PHPReleaseCompatibility::Build::debian);
    package.files.emplace(PHPReleaseCompatibility::profileFilePath, QString(64, u'0'));
    return package;
}

/// `package` declaring `leftOut` left out, with `modules` listed and their files in its tree.
void declareLeftOut(Package &package, const std::set<QString> &leftOut, const std::set<QString> &listed)
{
    package.runtimeProfile =
        PHPReleaseCompatibility::profile(package.phpVersion, PHPReleaseCompatibility::Build::debian, leftOut);
    for (const QString &name : listed) {
        package.modules.erase(name);
        package.files.erase(QStringLiteral("modules/") + name + QStringLiteral(".so"));
    }
}

// A Debian build is known by its profile and held to Debian's module table: every module a shared
// object, the profile file in its tree, and only the release line the table was made for. It may
// leave out a module Debian ships in a package of its own, declared in its profile, and then holds
// exactly the rest.
TEST(PrebuiltPHPPackage, DebianBuilds)
{
    const QString valid = QStringLiteral("valid");
    struct Case
    {
        const char *label;
        std::function<void(Package &)> change;
        QString expected;
    };
    const Case cases[] = {
        {"as packed", [](Package &) {}, valid},
        {"without its profile file",
         [](Package &p) { p.files.erase(PHPReleaseCompatibility::profileFilePath); }, profileMessage},
        {"with the release build's modules",
         [](Package &p) { p.modules = PHPReleaseCompatibility::moduleVersions(p.phpVersion); },
         invalidMessage},
        {"with another Xdebug",
         [](Package &p) { p.modules[QStringLiteral("xdebug")] = QStringLiteral("3.5.3"); }, invalidMessage},
        {"without a module's file", [](Package &p) { p.files.erase(QStringLiteral("modules/redis.so")); },
         invalidMessage},
        {"declaring the full profile",
         [](Package &p) {
             PHPReleaseCompatibility::Profile profile = *p.runtimeProfile;
             profile.unsupportedSharedModules.clear();
             p.runtimeProfile = profile;
         },
         profileMessage},
        {"leaving out Redis and igbinary",
         [](Package &p) {
             declareLeftOut(p, {u"redis"_s, u"igbinary"_s}, {u"redis"_s, u"igbinary"_s});
         },
         valid},
        {"leaving out Redis but still listing it", [](Package &p) { declareLeftOut(p, {u"redis"_s}, {}); },
         invalidMessage},
        {"leaving out Redis but keeping its file",
         [](Package &p) {
             declareLeftOut(p, {u"redis"_s}, {u"redis"_s});
             p.files.emplace(u"modules/redis.so"_s, QString(64, u'e'));
         },
         invalidMessage},
        {"leaving out Redis undeclared", [](Package &p) { declareLeftOut(p, {}, {u"redis"_s}); },
         invalidMessage},
        {"leaving out a module of PHP's common package",
         [](Package &p) { declareLeftOut(p, {u"pdo"_s}, {u"pdo"_s}); }, invalidMessage},
        {"leaving out a module Debian has not", [](Package &p) { declareLeftOut(p, {u"imagick"_s}, {}); },
         invalidMessage},
        {"listing a left-out module as supported",
         [](Package &p) {
             declareLeftOut(p, {u"redis"_s}, {u"redis"_s});
             p.runtimeProfile->supportedSharedModules.append(u"redis"_s);
         },
         profileMessage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package = debianPackage(QStringLiteral("8.2.37"));
        c.change(package);
        EXPECT_EQ(failureOf([&] { PrebuiltPHPDownload::validate(package); }), c.expected);
    }
    // The table is Debian's PHP 8.2's: the same tree declared for another line is refused.
    EXPECT_EQ(failureOf([&] { PrebuiltPHPDownload::validate(debianPackage(QStringLiteral("8.3.1"))); }),
              invalidMessage);
}

TEST(PrebuiltPHPPackage, JsonRoundTripKeepsEveryField)
{
    const Package preview = Catalogue::package(QStringLiteral("8.6.0alpha1"));
    const nlohmann::json json = preview;
    EXPECT_EQ(json.get<Package>(), preview);
    EXPECT_EQ(json.at("minimumMacOS"), "2.17");
    const nlohmann::json stable = Catalogue::package(QStringLiteral("8.4.1"));
    EXPECT_FALSE(stable.contains("runtimeProfile"));
    nlohmann::json fractionalSize = stable;
    fractionalSize["archive"]["size"] = 1000.5;
    EXPECT_THROW((void)fractionalSize.get<Package>(), nlohmann::json::exception);
}

class RuntimeProfileTree : public testing::Test
{
protected:
    /// Writes `content` as the profile file and lists it with its true digest.
    void writeProfile(Package &package, const QByteArray &content)
    {
        test::writeFile(profilePath(), content);
        package.files[PHPReleaseCompatibility::profileFilePath] =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    }
    QString profilePath() const { return m_tree.filePath(PHPReleaseCompatibility::profileFilePath); }
    QString check(const Package &package) const
    {
        return failureOf([&] { PrebuiltPHPDownload::validateRuntimeProfile(m_tree.path(), package); });
    }
    static QByteArray encoded(const PHPReleaseCompatibility::Profile &profile)
    {
        return QByteArray::fromStdString(nlohmann::json(profile).dump(2));
    }

    QTemporaryDir m_tree;
};

TEST_F(RuntimeProfileTree, AcceptsTheDeclaredProfile)
{
    const Package stable = Catalogue::package(QStringLiteral("8.4.12"));
    EXPECT_EQ(check(stable), QStringLiteral("valid"));

    Package preview = Catalogue::package(QStringLiteral("8.6.0alpha1"));
    writeProfile(preview, encoded(PHPReleaseCompatibility::profile(preview.phpVersion)));
    EXPECT_EQ(check(preview), QStringLiteral("valid"));
}

TEST_F(RuntimeProfileTree, RefusesAReceiptThatDiffers)
{
    Package preview = Catalogue::package(QStringLiteral("8.6.0alpha1"));
    PHPReleaseCompatibility::Profile other = PHPReleaseCompatibility::profile(preview.phpVersion);
    other.id = QStringLiteral("full-v1");
    writeProfile(preview, encoded(other));
    EXPECT_EQ(check(preview),
              QStringLiteral("The PHP compatibility receipt differs from its signed package profile."));

    writeProfile(preview, encoded(PHPReleaseCompatibility::profile(preview.phpVersion)));
    preview.files[PHPReleaseCompatibility::profileFilePath] = QString(64, u'0');
    EXPECT_EQ(check(preview),
              QStringLiteral("The PHP compatibility receipt differs from its signed package profile."));
}

TEST_F(RuntimeProfileTree, RefusesUnboundedOrLinkedReceipts)
{
    const QString unbounded = QStringLiteral("The PHP compatibility receipt is not a bounded regular file.");
    Package preview = Catalogue::package(QStringLiteral("8.6.0alpha1"));
    const QByteArray good = encoded(PHPReleaseCompatibility::profile(preview.phpVersion));
    test::writeFile(m_tree.filePath(QStringLiteral("real.json")), good);
    writeProfile(preview, good);
    QFile::remove(profilePath());
    ASSERT_TRUE(QFile::link(m_tree.filePath(QStringLiteral("real.json")), profilePath()));
    EXPECT_EQ(check(preview), unbounded);

    QFile::remove(profilePath());
    writeProfile(preview, good + QByteArray(8'193 - good.size(), ' '));
    EXPECT_EQ(check(preview), unbounded);

    QFile::remove(profilePath());
    EXPECT_THROW(PrebuiltPHPDownload::validateRuntimeProfile(m_tree.path(), preview), std::system_error);

    writeProfile(preview, "{}");
    EXPECT_THROW(PrebuiltPHPDownload::validateRuntimeProfile(m_tree.path(), preview),
                 nlohmann::json::exception);
}

TEST_F(RuntimeProfileTree, RequiresTheReceiptOfAPreview)
{
    const QString missing = QStringLiteral("The PHP package is missing its compatibility receipt.");
    Package preview = Catalogue::package(QStringLiteral("8.6.0alpha1"));
    preview.files.erase(PHPReleaseCompatibility::profileFilePath);
    EXPECT_EQ(check(preview), missing);

    Package stable = Catalogue::package(QStringLiteral("8.4.12"));
    stable.runtimeProfile = PHPReleaseCompatibility::profile(QStringLiteral("8.6.0alpha1"));
    EXPECT_EQ(check(stable), missing);
}

TEST(PrebuiltPHPPackage, CompatibleWithTheHost)
{
    struct Case
    {
        const char *label;
        const char *packageArchitecture;
        const char *minimum;
        HostPlatform host;
        bool expected;
    };
    const HostPlatform x86{.os = "linux", .architecture = "x86_64", .osVersion = "2.36"};
    const HostPlatform arm{.os = "linux", .architecture = "arm64", .osVersion = "2.36"};
    const Case cases[] = {
        {"same processor, older minimum", "x86_64", "2.17", x86, true},
        {"same minimum", "x86_64", "2.36", x86, true},
        {"digit runs by value", "x86_64", "2.9", x86, true},
        {"newer minimum", "x86_64", "2.37", x86, false},
        {"two-part minimum against three parts",
         "arm64",
         "2.36",
         {.os = "linux", .architecture = "arm64", .osVersion = "2.36.0"},
         true},
        {"other processor", "arm64", "2.17", x86, false},
        {"arm on arm", "arm64", "2.17", arm, true},
        {"another system",
         "x86_64",
         "2.17",
         {.os = "macos", .architecture = "x86_64", .osVersion = "14.5"},
         false},
        {"a processor KIV does not install for",
         "x86_64",
         "2.17",
         {.os = "linux", .architecture = "riscv64", .osVersion = "2.36"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Package package =
            Catalogue::package(QStringLiteral("8.4.12"), QString::fromUtf8(c.packageArchitecture));
        package.minimumMacOS = QString::fromUtf8(c.minimum);
        EXPECT_EQ(PrebuiltPHPDownload::compatible(package, c.host), c.expected);
    }
    Package riscv = Catalogue::package(QStringLiteral("8.4.12"), QStringLiteral("riscv64"));
    EXPECT_FALSE(PrebuiltPHPDownload::compatible(riscv, QStringLiteral("riscv64"), QStringLiteral("2.36")));
}

} // namespace PrebuiltPHPPackageTests
} // namespace
} // namespace kiv
