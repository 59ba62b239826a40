// The engine update of a managed PHP runtime killed after each of its steps, in a child process
// that runs the steps the runtime manager is given. A kill inside the kit activation itself is
// tested with the activation.
#include "core/runtimes/PHPEngineUpdate.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "ManagedRuntimeKit.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/php/ManagedPHPRuntimeSteps.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

struct KillStep
{
    const char *name;
    const char *step; ///< the step after which the child kills itself
};

const KillStep killSteps[] = {
    {"AfterTheSnapshot", "snapshot"},
    {"AfterTheKit", "kit"},
    {"AfterTheProfile", "profile"},
    {"AfterTheDefaults", "defaults"},
    {"BetweenTheTestStarts", "php test start"},
};

class PHPEngineUpdateUnderKill : public testing::TestWithParam<KillStep>
{};

TEST_P(PHPEngineUpdateUnderKill, LeavesARuntimeThatPassesItsChecksAndUpdatesAgain)
{
    const QString version = test::ManagedRuntimeKit::phpVersion();
    const test::ScopedEnvironmentVariable standInVersion("KIV_STANDIN_PHP_VERSION", version);
    test::TemporaryDataRoot root;
    test::ManagedRuntimeKit kit;
    const QString php = kit.installPHP(root.path());

    QProcess update;
    update.start(QStringLiteral(KIV_PHP_ENGINE_UPDATE_CHILD),
                 {root.path(), php, version, QStringLiteral("-"),
                  QString::fromLatin1(kit.publicKey().toBase64()), QString::fromLatin1(GetParam().step)});
    ASSERT_TRUE(update.waitForFinished(180'000));
    ASSERT_EQ(update.exitStatus(), QProcess::CrashExit)
        << "the update did not reach the step: " << update.readAllStandardError().toStdString();

    // The engine left behind is whole and reports its version and modules.
    EXPECT_NO_THROW(syncWait(ManagedPHPInstaller::verifyBinaries(QFileInfo(php).path(), version, {})));

    // And the next update finishes with the kit current.
    const ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                          .publicKey = kit.publicKey()},
    };
    const RuntimeInstallation runtime =
        RuntimeInstallation::make(RuntimeFamily::php, version, php, QStringLiteral("KIV"));
    EXPECT_EQ(test::awaitOutcome(PHPEngineUpdate::run(ManagedPHPRuntimeSteps::make(sources).engine, runtime,
                                                      std::nullopt, root.path(), ProcessRunner::run, {}, {})),
              QStringLiteral("ok"));
    EXPECT_TRUE(ManagedPHPRuntimeSteps::hasCurrentRecipe(runtime, root.path(), std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(AfterEachStep, PHPEngineUpdateUnderKill, testing::ValuesIn(killSteps),
                         [](const testing::TestParamInfo<KillStep> &step) {
                             return std::string(step.param.name);
                         });

} // namespace
} // namespace kiv
