// Preparing the kit of a runtime installed from the signed test packages, end to end.
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/php/PHPExtensionManager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "DebianPHPTree.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/php/PHPConfiguration.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

namespace Packages = test::PHPPackageFixture;

std::uint64_t preparedInodeOf(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

class KitPreparation : public testing::Test
{
protected:
    explicit KitPreparation(const Packages::Tree &tree = Packages::completeTree())
        : m_origin(m_served.path())
    {
        const Packages::Built built = Packages::build(m_version, tree);
        Packages::publish(m_origin, m_key, {built});
        const ManagedPHPCatalog::Package package{.version = m_version,
                                                 .architecture = ManagedPHPCatalog::architecture(),
                                                 .publishedPackageID = built.package.id};
        m_runtime = syncWait(
            ManagedPHPInstaller::install(package, m_data.path(), {}, sources(), CancellationToken()));
    }

    ManagedPHPInstaller::Sources sources() const
    {
        return {
            .configuration = {.origin = m_origin.origin(), .publicKey = m_key.publicKey()},
            .sessionConfiguration = m_origin.sessionConfiguration(),
        };
    }
    QString runtimeFile(const QString &relative) const
    {
        return m_data.filePath(QStringLiteral("runtimes/php/") + m_version + u'/' + relative);
    }

    QString m_version = Packages::debianPHPVersion();
    test::ScopedEnvironmentVariable m_standInVersion{"KIV_STANDIN_PHP_VERSION", m_version};
    test::TemporaryDataRoot m_data;
    DataRoot m_root{m_data.path()};
    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin;
    RuntimeInstallation m_runtime;
    // Last, so that only what the preparation makes lands in the temporary folder.
    QTemporaryDir m_temporary;
    test::ScopedEnvironmentVariable m_temporaryFolder{"TMPDIR", m_temporary.path()};
};

TEST_F(KitPreparation, ActivatesTheKitOnceAndRefusesAConcurrentPreparation)
{
    // An installed runtime without its kit receipt does not run the kit yet.
    ASSERT_TRUE(QFile::remove(runtimeFile(QStringLiteral("bin/marlo-extensions.json"))));
    const std::uint64_t engine = preparedInodeOf(runtimeFile(QStringLiteral("bin")));
    const ManagedPHPExtensionSupport::EngineSnapshot before =
        ManagedPHPExtensionSupport::EngineSnapshot::take(m_runtime, m_root);

    QStringList reports;
    QCoro::Task<ManagedPHPExtensionSupport::PreparedPHPExtensions> first =
        ManagedPHPExtensionSupport::prepare(m_runtime, m_root, std::nullopt, sources(),
                                            [&reports](const QString &text) { reports << text; }, {});
    EXPECT_EQ(test::awaitOutcome(
                  ManagedPHPExtensionSupport::prepare(m_runtime, m_root, std::nullopt, sources(), {}, {})),
              QStringLiteral("Extensions are already being prepared for this PHP version. Wait for that "
                             "installation to finish."));
    const ManagedPHPExtensionSupport::PreparedPHPExtensions prepared = test::awaitWithin(std::move(first));

    EXPECT_EQ(reports, (QStringList{QStringLiteral("Verifying PHP extension support…"),
                                    QStringLiteral("Activating PHP extension support…")}));
    EXPECT_TRUE(QFileInfo::exists(prepared.modules.at(QStringLiteral("intl"))));
    EXPECT_NE(preparedInodeOf(runtimeFile(QStringLiteral("bin"))), engine);
    EXPECT_TRUE(ManagedPHPExtensionSupport::hasCurrentRecipe(m_runtime, m_root));
    // No test-start folder is left behind.
    EXPECT_TRUE(QDir(m_temporary.path()).isEmpty());

    // The kit is active now: a second preparation changes nothing.
    reports.clear();
    const std::uint64_t activated = preparedInodeOf(runtimeFile(QStringLiteral("bin")));
    test::awaitWithin(
        ManagedPHPExtensionSupport::prepare(m_runtime, m_root, std::nullopt, sources(),
                                            [&reports](const QString &text) { reports << text; }, {}));
    EXPECT_EQ(reports, QStringList{QStringLiteral("Verifying PHP extension support…")});
    EXPECT_EQ(preparedInodeOf(runtimeFile(QStringLiteral("bin"))), activated);

    before.restore(ManagedPHPExtensionSupport::EngineSnapshot::take(m_runtime, m_root));
    EXPECT_EQ(preparedInodeOf(runtimeFile(QStringLiteral("bin"))), engine);
    EXPECT_FALSE(ManagedPHPExtensionSupport::hasCurrentRecipe(m_runtime, m_root));
}

TEST_F(KitPreparation, EnablesTheKitsDefaultExtensionsOnceAndInstallsNoSecondCopy)
{
    PHPExtensionManager manager(m_root, sources());
    test::awaitWithin(manager.enableBundledDefaults(m_runtime));
    test::awaitWithin(manager.refresh(m_runtime));
    std::map<QString, bool> enabled;
    for (const PHPExtensionInfo &extension : manager.extensions()) {
        if (extension.path) {
            enabled[extension.name] = extension.isEnabled;
        }
    }
    EXPECT_EQ(enabled,
              (std::map<QString, bool>{{QStringLiteral("intl"), true}, {QStringLiteral("sodium"), true}}));

    // Both are recorded now: asking again changes nothing.
    const PHPConfigurationProfile profile = test::awaitWithin(
        PHPConfiguration::prepare(m_runtime.executablePath, m_root, sources().configuration));
    const QByteArray records =
        PHPConfiguration::boundedData(profile.directory + QStringLiteral("/extensions.json"));
    test::awaitWithin(manager.enableBundledDefaults(m_runtime));
    EXPECT_EQ(PHPConfiguration::boundedData(profile.directory + QStringLiteral("/extensions.json")), records);
    EXPECT_FALSE(manager.isBusy());
}

/// A runtime installed from Debian's build, whose extensions are all shared modules.
class DebianKitPreparation : public KitPreparation
{
protected:
    DebianKitPreparation()
        : KitPreparation(devtools::DebianPHPTree::tree())
    {}
};

// The kit check loads Debian's modules in their order and hands every one of them over.
TEST_F(DebianKitPreparation, PreparesEveryModuleOfTheBuild)
{
    const ManagedPHPExtensionSupport::PreparedPHPExtensions prepared = test::awaitWithin(
        ManagedPHPExtensionSupport::prepare(m_runtime, m_root, std::nullopt, sources(), {}, {}),
        std::chrono::minutes(2));
    const std::map<QString, QString> expected =
        PHPReleaseCompatibility::moduleVersions(m_version, PHPReleaseCompatibility::Build::debian);
    ASSERT_EQ(prepared.modules.size(), expected.size());
    for (const auto &[name, file] : prepared.modules) {
        EXPECT_TRUE(expected.contains(name)) << name.toStdString();
        EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    }
    EXPECT_TRUE(ManagedPHPExtensionSupport::hasCurrentRecipe(m_runtime, m_root));
}

} // namespace
} // namespace kiv
