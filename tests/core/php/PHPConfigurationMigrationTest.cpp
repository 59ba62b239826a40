#include "core/php/PHPConfigurationPreparer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPManagedRuntimeDefaults.h"
#include "core/software/RuntimeInstallation.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString notCarried = QStringLiteral(
    "PHP settings can only be carried forward to a newer KIV-managed release in the same release line.");

QByteArray migratedFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// A managed runtime whose stand-in PHP answers the preparation's probe and the carry-over's
/// check like a real one that loads its profile; `startupError` goes to standard error and
/// `beforeCheck` runs before the check answers.
RuntimeInstallation managedRuntime(const DataRoot &root, const QString &version,
                                   const QByteArray &startupError = {}, const QByteArray &beforeCheck = {})
{
    const QString folder = root.file(QStringLiteral("runtimes/php/") + version + QStringLiteral("/bin"));
    const QByteArray probe =
        R"({"version":")" + version.toUtf8() + R"(","ini":null,"scanned":null,"extensionDirectory":"/ext"})";
    test::writeFile(folder + QStringLiteral("/php"),
                    "#!/bin/sh\ncase \"$2\" in *extensionDirectory*) echo '" + probe + "'; exit 0;; esac\n" +
                        beforeCheck + "printf '" + startupError +
                        "' >&2\n"
                        "echo \"{\\\"version\\\":\\\"" +
                        version.toUtf8() +
                        "\\\",\\\"ini\\\":\\\"$PHPRC\\\","
                        "\\\"scanned\\\":\\\"${PHP_INI_SCAN_DIR##*:}/marlo.ini,\\\"}\"\n",
                    0755);
    test::writeFile(folder + QStringLiteral("/php-fpm"), "#!/bin/sh\n", 0755);
    return {.family = RuntimeFamily::php,
            .version = version,
            .executablePath = folder + QStringLiteral("/php"),
            .source = QStringLiteral("KIV")};
}

QString errorOf(QCoro::Task<> task)
{
    try {
        syncWait(std::move(task));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(PHPConfigurationMigration, CarriesSettingsToTheNextPatchRelease)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const RuntimeInstallation old = managedRuntime(root, QStringLiteral("8.3.11"));
    const RuntimeInstallation next = managedRuntime(root, QStringLiteral("8.3.12"));
    PHPConfigurationPreparer preparer;
    const PHPConfigurationProfile oldProfile = syncWait(preparer.prepare(old.executablePath, root, {}));
    test::writeFile(oldProfile.settingsPath(), "memory_limit = 1G\r\n", 0600);

    syncWait(preparer.migrateSettings(old, next, root, {}));
    EXPECT_EQ(migratedFileBytes(PHPConfiguration::existingProfile(next.executablePath, root)->settingsPath()),
              QByteArray("memory_limit = 1G\r\n"));

    // A start-up warning about the carried settings puts the previous file back.
    const RuntimeInstallation noisy = managedRuntime(root, QStringLiteral("8.3.13"), "Warning: bad value");
    const PHPConfigurationProfile noisyProfile = syncWait(preparer.prepare(noisy.executablePath, root, {}));
    const QByteArray previous = migratedFileBytes(noisyProfile.settingsPath());
    EXPECT_EQ(
        errorOf(preparer.migrateSettings(old, noisy, root, {})),
        QStringLiteral("The updated PHP runtime reported a startup error while checking your settings."));
    EXPECT_EQ(migratedFileBytes(noisyProfile.settingsPath()), previous);
}

TEST(PHPConfigurationMigration, RunsOneCarryOverIntoARuntimeAtATime)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const RuntimeInstallation old = managedRuntime(root, QStringLiteral("8.3.11"));
    const RuntimeInstallation next = managedRuntime(root, QStringLiteral("8.3.12"), {}, "sleep 0.5\n");
    PHPConfigurationPreparer preparer;
    const auto both = [](PHPConfigurationPreparer &preparer, RuntimeInstallation from, RuntimeInstallation to,
                         DataRoot root) -> QCoro::Task<QString> {
        QCoro::Task<> first = preparer.migrateSettings(from, to, root, {});
        QString refusal;
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        const PrebuiltPHPDownload::Configuration noPackages;
        try {
            co_await preparer.migrateSettings(from, to, root, noPackages);
        } catch (const KIVError &error) {
            refusal = error.message();
        }
        co_await std::move(first);
        co_return refusal;
    };
    EXPECT_EQ(syncWait(both(preparer, old, next, root)),
              QStringLiteral("This PHP runtime is already receiving settings from another update."));
    EXPECT_EQ(errorOf(preparer.migrateSettings(old, next, root, {})),
              QString()); // the reservation was released
}

TEST(PHPConfigurationMigration, RefusesAnythingButANewerManagedReleaseOfTheSameLine)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir elsewhere;
    RuntimeInstallation outside = managedRuntime(DataRoot(elsewhere.path()), QStringLiteral("8.4.2"));
    RuntimeInstallation homebrew = managedRuntime(root, QStringLiteral("8.4.3"));
    homebrew.source = QStringLiteral("Homebrew");
    struct Case
    {
        const char *label;
        RuntimeInstallation from;
        RuntimeInstallation to;
        QString expected;
    };
    const Case cases[] = {
        {"another line", managedRuntime(root, QStringLiteral("8.3.12")),
         managedRuntime(root, QStringLiteral("8.4.1")), notCarried},
        {"stable to preview", managedRuntime(root, QStringLiteral("8.4.0")),
         managedRuntime(root, QStringLiteral("8.4.1RC1")), notCarried},
        {"same version", managedRuntime(root, QStringLiteral("8.4.1")),
         managedRuntime(root, QStringLiteral("8.4.1")), notCarried},
        {"older", managedRuntime(root, QStringLiteral("8.4.1")),
         managedRuntime(root, QStringLiteral("8.4.0")), notCarried},
        {"outside the managed folder", managedRuntime(root, QStringLiteral("8.4.1")), outside, notCarried},
        {"not installed by KIV", managedRuntime(root, QStringLiteral("8.4.1")), homebrew, notCarried},
        {"preview to stable", managedRuntime(root, QStringLiteral("8.4.0RC1")),
         managedRuntime(root, QStringLiteral("8.4.0")), QString()},
    };
    PHPConfigurationPreparer preparer;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorOf(preparer.migrateSettings(c.from, c.to, root, {})), c.expected);
    }
}

TEST(PHPManagedRuntimeDefaults, KeepsTheImagickBlockOnlyAtTheStart)
{
    const QString &block = PHPManagedRuntimeDefaults::block;
    ASSERT_EQ(block.toUtf8().size(), 184);
    const QString rest = QStringLiteral("memory_limit = 1G\n");
    const QString moved = rest + block;
    struct Case
    {
        const char *label;
        QString text;
        bool hasBlock;
        QString expected;
    };
    const Case cases[] = {
        {"added once", rest, true, block + rest},
        {"already there", block + rest, true, block + rest},
        {"moved by the user", moved, true, moved},
        {"removed from the start", block + rest, false, rest},
        {"not at the start stays", moved, false, moved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PHPManagedRuntimeDefaults::applied(c.text, c.hasBlock), c.expected);
    }
    EXPECT_TRUE(PHPManagedRuntimeDefaults::supports(QStringLiteral("HDRI Cipher DPC")));
    EXPECT_FALSE(PHPManagedRuntimeDefaults::supports(QStringLiteral("HDRI OpenMP")));
    EXPECT_FALSE(PHPManagedRuntimeDefaults::supports(QStringLiteral("  ")));
}

TEST(PHPManagedRuntimeDefaults, RemovesTheBlockFromUnverifiedManagedRuntimes)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const RuntimeInstallation runtime = managedRuntime(root, QStringLiteral("8.3.11"));
    const PHPConfigurationProfile profile =
        syncWait(PHPConfigurationPreparer().prepare(runtime.executablePath, root, {}));
    const QByteArray rest = migratedFileBytes(profile.iniPath());
    test::writeFile(profile.iniPath(), PHPManagedRuntimeDefaults::block.toUtf8() + rest, 0600);

    // No kit receipt: nothing proves the package, so the block goes and the rest stays byte for byte.
    syncWait(PHPConfigurationPreparer().prepare(runtime.executablePath, root, {}));
    EXPECT_EQ(migratedFileBytes(profile.iniPath()), rest);
}

} // namespace
} // namespace kiv
