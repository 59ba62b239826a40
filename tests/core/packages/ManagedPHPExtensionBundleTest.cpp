#include "core/packages/php/ManagedPHPExtensionBundle.h"

#include <functional>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "fixtures/PHPPackageTrees.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace ManagedPHPExtensionBundleTests {

using namespace ManagedPHPExtensionBundle;
using TrustedExtraction::BaselinePolicy;
namespace Packages = test::PHPPackageFixture;

TEST(ManagedPHPExtensionBundle, KeepsBuiltInModules)
{
    const QStringList required{"mysqli", "PDO", "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "Zend OPcache"};
    const QStringList withoutMysqli{"PDO", "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "Zend OPcache"};
    struct Case
    {
        const char *label;
        QStringList original;
        QStringList candidate;
        const char *version;
        bool expected;
    };
    const Case cases[] = {
        {"same modules", required + QStringList{"redis"}, required + QStringList{"redis"}, "8.4.12", true},
        {"names in another case", required,
         QStringList{"MYSQLI", "pdo", "PDO_MYSQL", "pdo_pgsql", "pdo_sqlite", "zend opcache"}, "8.4.12",
         true},
        {"lost a module", required + QStringList{"redis"}, required, "8.4.12", false},
        {"mysqli missing on both sides", withoutMysqli, withoutMysqli, "8.4.12", false},
        {"preview without redis", required + QStringList{"redis"}, required, "8.6.0alpha1", true},
        {"preview with redis", required + QStringList{"redis"}, required + QStringList{"redis"},
         "8.6.0alpha1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(preservesBuiltInModules(c.original, c.candidate, QString::fromLatin1(c.version)),
                  c.expected);
    }
}

TEST(ManagedPHPExtensionBundle, KeepsCurlCapabilities)
{
    const QStringList protocols{"http", "https"};
    EXPECT_TRUE(preservesCurlCapabilities({{"HTTP3", false}}, protocols, {}, protocols));
    EXPECT_FALSE(preservesCurlCapabilities({{"HTTP3", true}}, protocols, {}, protocols));
    EXPECT_FALSE(preservesCurlCapabilities({{"HTTP3", true}}, protocols, {{"HTTP3", false}}, protocols));
    EXPECT_TRUE(preservesCurlCapabilities({{"HTTP3", true}}, protocols, {{"HTTP3", true}},
                                          protocols + QStringList{"ws"}));
    EXPECT_FALSE(preservesCurlCapabilities({}, protocols, {}, {"http", "HTTPS"}));
}

TEST(ManagedPHPExtensionBundle, AcceptsBaselinesByPolicy)
{
    struct Case
    {
        const char *actual;
        const char *requested;
        BaselinePolicy policy;
        bool expected;
    };
    const Case cases[] = {
        {"8.4.12", "8.4.12", BaselinePolicy::exact, true},
        {"8.4.10", "8.4.12", BaselinePolicy::exact, false},
        {"8.4.10", "8.4.12", BaselinePolicy::sameLine, true},
        {"8.4.12", "8.4.13RC1", BaselinePolicy::sameLine, true},
        {"8.3.30", "8.4.12", BaselinePolicy::sameLine, false},
        {"8.4.13", "8.4.12", BaselinePolicy::sameLine, false},
        {"8.4.0RC1", "8.4.12", BaselinePolicy::sameLine, false},
        {"8.5.3", "8.6.0alpha1", BaselinePolicy::sameLine, true},
        {"8.5.3", "8.6.0", BaselinePolicy::sameLine, false},
        {"8.4", "8.4", BaselinePolicy::exact, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.actual) + " for " + c.requested);
        EXPECT_EQ(TrustedExtraction::acceptsBaseline(QString::fromLatin1(c.actual),
                                                     QString::fromLatin1(c.requested), c.policy),
                  c.expected);
    }
}

/// A staged complete build: the stand-in as "php", Debian's PHP-FPM, the package's modules.
class PHPBuildProbe : public testing::Test
{
protected:
    PHPBuildProbe()
    {
        m_php = m_bin.filePath(QStringLiteral("php"));
        QFile::copy(QString::fromUtf8(test::phpStandInProgram), m_php);
    }
    QString validating(const QString &php, const QString &fpm, const std::map<QString, QString> &modules,
                       const QString &original = {}) const
    {
        const RuntimeInstallation runtime{.version = m_version,
                                          .executablePath = original.isEmpty() ? php : original};
        try {
            syncWait(validate(runtime, php, fpm, modules,
                              {{QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")}}, BaselinePolicy::exact,
                              CancellationToken()));
        } catch (const KIVError &error) {
            return error.message();
        }
        return QStringLiteral("ok");
    }

    QString m_version = Packages::debianPHPVersion();
    test::ScopedEnvironmentVariable m_standInVersion{"KIV_STANDIN_PHP_VERSION", m_version};
    QTemporaryDir m_bin;
    QString m_php;
};

TEST_F(PHPBuildProbe, AcceptsACompleteBuild)
{
    EXPECT_EQ(validating(m_php, Packages::debianFPMProgram, Packages::moduleFiles()), QStringLiteral("ok"));
}

TEST_F(PHPBuildProbe, RefusesIncompleteAndForeignBuilds)
{
    std::map<QString, QString> extra = Packages::moduleFiles();
    extra.emplace(QStringLiteral("redis"), QStringLiteral("/nowhere/redis.so"));
    // Checked before anything runs: the programs do not even exist.
    EXPECT_EQ(
        validating(QStringLiteral("/nowhere/php"), QStringLiteral("/nowhere/php-fpm"), extra),
        QStringLiteral("The prepared PHP runtime does not contain exactly its supported extension modules."));

    // Debian's PHP keeps cURL and most extensions in modules that a run without ini files does
    // not load, so it cannot answer the inventory.
    EXPECT_EQ(validating(Packages::debianPHPProgram, Packages::debianFPMProgram, Packages::moduleFiles()),
              QStringLiteral("The command exited with status 255."));
    EXPECT_EQ(
        validating(m_php, Packages::debianFPMProgram, Packages::moduleFiles(), Packages::debianPHPProgram),
        QStringLiteral("The command exited with status 255."));

    // A shared object that is no PHP extension: the stand-in finds the file, PHP-FPM cannot load it.
    std::map<QString, QString> foreign = Packages::moduleFiles();
    foreign[QStringLiteral("spx")] = QString::fromUtf8(test::fixtureModule);
    EXPECT_EQ(
        validating(m_php, Packages::debianFPMProgram, foreign),
        QStringLiteral("spx could not load in both PHP and PHP-FPM. The original runtime is unchanged."));

    const QString fpm = m_bin.filePath(QStringLiteral("php-fpm"));
    QFile::copy(QString::fromUtf8(test::phpStandInProgram), fpm);
    const test::ScopedEnvironmentVariable otherFPM("KIV_STANDIN_FPM_VERSION", QStringLiteral("8.2.0"));
    EXPECT_EQ(validating(m_php, fpm, Packages::moduleFiles()),
              QStringLiteral("The prepared PHP-FPM version could not be verified."));
}

} // namespace ManagedPHPExtensionBundleTests
} // namespace
} // namespace kiv
