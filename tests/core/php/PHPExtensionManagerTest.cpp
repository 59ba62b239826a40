#include "core/php/PHPExtensionManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/php/PHPConfiguration.h"
#include "fixtures/PHPExtensionBuild.h"
#include "fixtures/PHPPackageTrees.h"
#include "fixtures/ScriptedPHP.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

namespace Packages = test::PHPPackageFixture;
using test::awaitOutcome;
using test::awaitWithin;

const QString debianPHP = QStringLiteral("/usr/bin/php8.2");

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Debian's PHP as a runtime KIV found but does not manage.
RuntimeInstallation debianRuntime()
{
    return RuntimeInstallation::make(RuntimeFamily::php, Packages::debianPHPVersion(), debianPHP,
                                     QStringLiteral("System"));
}

/// What `php -m` lists when run with the profile, lower-cased.
QStringList modulesWithProfile(const PHPConfigurationProfile &profile)
{
    QProcess php;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : profile.environment()) {
        environment.insert(name, value);
    }
    php.setProcessEnvironment(environment);
    php.start(debianPHP, {QStringLiteral("-m")});
    php.waitForFinished(30'000);
    return QString::fromUtf8(php.readAllStandardOutput()).toLower().split(u'\n', Qt::SkipEmptyParts);
}

const PHPExtensionInfo *entryNamed(const PHPExtensionManager &manager, const QString &name)
{
    for (const PHPExtensionInfo &entry : manager.extensions()) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

class PHPExtensionManagerTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_tiny = test::PHPExtensionBuild::module(QStringLiteral("tiny"), "kivtiny");
    }

    PHPConfigurationProfile profile()
    {
        return awaitWithin(PHPConfiguration::prepare(debianPHP, m_root, {}));
    }
    /// A copy of the tiny module at `name` in a folder of its own.
    QString tinyAt(const QString &name) const
    {
        const QString path = m_files.filePath(name);
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(s_tiny, path));
        return path;
    }

    static inline QString s_tiny;
    test::TemporaryDataRoot m_data;
    DataRoot m_root{m_data.path()};
    QTemporaryDir m_files;
    PHPExtensionManager m_manager{m_root};
};

TEST_F(PHPExtensionManagerTest, ImportsEnablesDisablesAndRemovesAModuleBuiltWithPhpize)
{
    const RuntimeInstallation runtime = debianRuntime();
    const QString module = tinyAt(QStringLiteral("KivTiny.so"));
    const PHPExtensionInfo imported = awaitWithin(m_manager.importExtension(module, runtime));
    EXPECT_EQ(imported.name, QStringLiteral("kivtiny"));
    EXPECT_EQ(imported.version, QStringLiteral("1.2.3"));
    EXPECT_FALSE(imported.isEnabled);
    EXPECT_TRUE(imported.canRemove);
    EXPECT_TRUE(imported.canToggle());
    EXPECT_FALSE(m_manager.isBusy());
    EXPECT_TRUE(m_manager.operation().isEmpty());

    // The cached copy lies under its content digest, readable and writable by its owner only.
    const PHPConfigurationProfile prepared = profile();
    const QString cached = *imported.path;
    EXPECT_TRUE(PHPExtensionManager::owns(cached, prepared));
    struct stat status = {};
    ASSERT_EQ(lstat(QFile::encodeName(cached).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(contents(cached), contents(module));
    EXPECT_FALSE(modulesWithProfile(prepared).contains(QStringLiteral("kivtiny")));
    EXPECT_EQ(
        awaitOutcome(m_manager.importExtension(module, runtime)),
        QStringLiteral("This PHP runtime already has a managed kivtiny extension. Use its enable control."));

    awaitWithin(m_manager.setEnabled(true, imported.id, runtime));
    EXPECT_TRUE(modulesWithProfile(prepared).contains(QStringLiteral("kivtiny")));
    ASSERT_NE(entryNamed(m_manager, QStringLiteral("kivtiny")), nullptr);
    EXPECT_TRUE(entryNamed(m_manager, QStringLiteral("kivtiny"))->isEnabled);

    // Disabled, it keeps the version PHP reported while it was loaded.
    awaitWithin(m_manager.setEnabled(false, imported.id, runtime));
    EXPECT_FALSE(modulesWithProfile(prepared).contains(QStringLiteral("kivtiny")));
    const PHPExtensionInfo *disabled = entryNamed(m_manager, QStringLiteral("kivtiny"));
    ASSERT_NE(disabled, nullptr);
    EXPECT_FALSE(disabled->isEnabled);
    EXPECT_EQ(disabled->version, QStringLiteral("1.2.3"));

    awaitWithin(m_manager.remove(imported.id, runtime));
    EXPECT_EQ(entryNamed(m_manager, QStringLiteral("kivtiny")), nullptr);
    EXPECT_FALSE(
        QFileInfo::exists(prepared.extensionsDirectory() + u'/' + imported.id + QStringLiteral(".ini")));
    EXPECT_TRUE(QFileInfo::exists(cached));

    // The same bytes come back under the same id, reusing the cached file.
    EXPECT_EQ(awaitWithin(m_manager.importExtension(module, runtime)).id, imported.id);

    // A cached file that changed is never overwritten.
    awaitWithin(m_manager.remove(imported.id, runtime));
    test::writeFile(cached, "changed", 0644);
    EXPECT_EQ(awaitOutcome(m_manager.importExtension(module, runtime)),
              QStringLiteral(
                  "A cached PHP extension was modified. Remove the changed cache file before importing it "
                  "again."));
    EXPECT_EQ(contents(cached), "changed");

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(PHPExtensionManagerTest, RefusesAModuleThatWarnsAtStartUpAndPutsItsIniBack)
{
    const RuntimeInstallation runtime = debianRuntime();
    const QString module = tinyAt(QStringLiteral("kivtiny.so"));
    {
        const test::ScopedEnvironmentVariable warning("KIV_TINY_STARTUP_WARNING", QStringLiteral("1"));
        EXPECT_EQ(awaitOutcome(m_manager.importExtension(module, runtime)),
                  QStringLiteral("This extension could not load in the selected PHP runtime. Check its PHP "
                                 "version, dependencies and processor architecture."));
    }
    const PHPExtensionInfo imported = awaitWithin(m_manager.importExtension(module, runtime));
    const PHPConfigurationProfile prepared = profile();
    const QString ini = prepared.extensionsDirectory() + u'/' + imported.id + QStringLiteral(".ini");
    const QByteArray iniBefore = contents(ini);
    const QByteArray recordsBefore = contents(prepared.directory + QStringLiteral("/extensions.json"));

    const test::ScopedEnvironmentVariable warning("KIV_TINY_STARTUP_WARNING", QStringLiteral("1"));
    const QString refused = awaitOutcome(m_manager.setEnabled(true, imported.id, runtime));
    EXPECT_TRUE(refused.startsWith(QStringLiteral("PHP reported an extension startup error: ")))
        << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("kivtiny was asked to warn at start-up")))
        << refused.toStdString();
    EXPECT_EQ(contents(ini), iniBefore);
    EXPECT_EQ(contents(prepared.directory + QStringLiteral("/extensions.json")), recordsBefore);
    EXPECT_FALSE(m_manager.isBusy());
}

TEST_F(PHPExtensionManagerTest, RefusesFilesItMustNotImport)
{
    const RuntimeInstallation runtime = debianRuntime();
    const QString choose = QStringLiteral(
        "Choose an independently installed regular PHP extension .so file smaller than 64 MB.");
    const QString reserved =
        QStringLiteral("Import debugging and profiling extensions from the Debug or Profiler settings.");
    const QString link = m_files.filePath(QStringLiteral("linked.so"));
    ASSERT_EQ(symlink(QFile::encodeName(tinyAt(QStringLiteral("target.so"))).constData(),
                      QFile::encodeName(link).constData()),
              0);
    const QString large = m_files.filePath(QStringLiteral("large.so"));
    QFile sparse(large);
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    ASSERT_TRUE(sparse.resize(64'000'001));
    sparse.close();
    QDir(m_files.path()).mkpath(QStringLiteral("Ruru/lib"));

    struct Case
    {
        const char *label;
        QString path;
        QString outcome;
    };
    const Case cases[] = {
        {"link", link, choose},
        {"too large", large, choose},
        {"not .so", tinyAt(QStringLiteral("kivtiny.dylib")), choose},
        {"another tool's module", tinyAt(QStringLiteral("Ruru/lib/kivtiny.so")), choose},
        {"hyphen", tinyAt(QStringLiteral("php-redis.so")), reserved},
        {"xdebug", tinyAt(QStringLiteral("xdebug.so")), reserved},
        {"spx", tinyAt(QStringLiteral("SPX.so")), reserved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(awaitOutcome(m_manager.importExtension(c.path, runtime)), c.outcome);
    }
    EXPECT_FALSE(QFileInfo::exists(profile().directory + QStringLiteral("/modules")));
}

TEST_F(PHPExtensionManagerTest, ListsModulesAndSwitchesOnlyManagedRecords)
{
    const RuntimeInstallation runtime = debianRuntime();
    awaitWithin(m_manager.refresh(runtime));
    const PHPExtensionInfo *core = entryNamed(m_manager, QStringLiteral("core"));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->id, QStringLiteral("builtin-core"));
    EXPECT_TRUE(core->isBuiltIn);
    EXPECT_FALSE(core->canRemove);
    EXPECT_FALSE(core->canToggle());
    // Listed in the order a file browser shows names.
    QStringList names;
    for (const PHPExtensionInfo &entry : m_manager.extensions()) {
        names << entry.name;
    }
    QStringList sorted = names;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    EXPECT_EQ(names.indexOf(QStringLiteral("core")), sorted.indexOf(QStringLiteral("core")));

    // Debian's Xdebug, taken over from its ini file, is switched per site, never here.
    for (const PHPManagedExtension &record : PHPExtensionManager::records(profile())) {
        if (record.name == QLatin1String("xdebug")) {
            EXPECT_EQ(awaitOutcome(m_manager.setEnabled(true, record.id, runtime)),
                      QStringLiteral("Enable this debugger or profiler for an individual site or command."));
        }
    }
    EXPECT_EQ(awaitOutcome(m_manager.setEnabled(false, QStringLiteral("builtin-core"), runtime)),
              QStringLiteral(
                  "This extension is built into PHP or was configured outside KIV's extension controls."));
    EXPECT_EQ(
        awaitOutcome(m_manager.remove(QStringLiteral("builtin-core"), runtime)),
        QStringLiteral("Only extensions imported or downloaded by KIV can be removed here. Use the enable "
                       "control for externally installed extensions."));
}

TEST_F(PHPExtensionManagerTest, AllowsOneOperationPerProfileAcrossManagers)
{
    const RuntimeInstallation runtime = debianRuntime();
    const QString module = tinyAt(QStringLiteral("kivtiny.so"));
    (void)profile();
    PHPExtensionManager other(m_root);
    QCoro::Task<PHPExtensionInfo> first = m_manager.importExtension(module, runtime);
    ASSERT_TRUE(test::waitUntil([this] { return m_manager.isBusy(); }));
    EXPECT_EQ(awaitOutcome(other.importExtension(module, runtime)),
              QStringLiteral("Another extension operation is using this PHP runtime."));
    EXPECT_FALSE(other.isBusy());
    const PHPExtensionInfo imported = awaitWithin(std::move(first));
    EXPECT_EQ(awaitOutcome(other.setEnabled(true, imported.id, runtime)), QStringLiteral("ok"));
}

TEST_F(PHPExtensionManagerTest, InstallsKitDefaultsOnlyWhereTheyAreMissingAndAvailable)
{
    // Debian's PHP is no runtime KIV manages: the defaults leave it alone without running PHP.
    const RuntimeInstallation runtime = debianRuntime();
    awaitWithin(m_manager.enableBundledDefaults(runtime));
    EXPECT_FALSE(QFileInfo::exists(m_root.phpConfigurations()));

    struct Case
    {
        const char *name;
        QString outcome;
    };
    const Case cases[] = {
        {"redis", QStringLiteral("Choose an available PHP extension to download.")},
        // Debian builds sodium into PHP itself.
        {"sodium", QStringLiteral("sodium is already built into this PHP runtime.")},
        {"intl",
         QStringLiteral("Download a KIV-managed PHP version to install these extensions without Homebrew.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(awaitOutcome(m_manager.install(QString::fromLatin1(c.name), runtime)), c.outcome);
        EXPECT_FALSE(m_manager.isBusy());
    }
}

TEST(PHPExtensionManagerVerification, RefusesUnprovenChangesAndKeepsOtherWritersEdits)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir folder;
    const test::ScriptedPHP php(folder.path());
    const RuntimeInstallation runtime = RuntimeInstallation::make(RuntimeFamily::php, QStringLiteral("8.3.1"),
                                                                  php.path(), QStringLiteral("System"));
    const PHPConfigurationProfile profile = awaitWithin(PHPConfiguration::prepare(php.path(), root, {}));
    const PHPManagedExtension record{.id = QStringLiteral("020-kivtiny"),
                                     .name = QStringLiteral("kivtiny"),
                                     .path = folder.filePath(QStringLiteral("kivtiny.so")),
                                     .enabled = true};
    record.writeConfiguration(profile);
    PHPExtensionManager::save({record}, {}, profile);
    const QString ini = profile.extensionsDirectory() + QStringLiteral("/020-kivtiny.ini");
    const QByteArray enabledIni = contents(ini);

    // PHP that lists nothing proves nothing, not even that the module is gone.
    PHPExtensionManager manager(root);
    php.setModules("[]");
    EXPECT_EQ(awaitOutcome(manager.setEnabled(false, record.id, runtime)),
              QStringLiteral(
                  "PHP could not apply this extension change. Its previous configuration was restored."));
    EXPECT_EQ(contents(ini), enabledIni);
    EXPECT_TRUE(PHPExtensionManager::records(profile).front().enabled);

    // A change someone else makes while PHP checks the file is kept, and nothing is recorded.
    php.setModules(R"({"Core":"8.3.1"})");
    test::writeFile(folder.filePath(QStringLiteral("edit")), "; edited meanwhile\n");
    EXPECT_EQ(
        awaitOutcome(manager.setEnabled(false, record.id, runtime)),
        QStringLiteral(
            "The extension configuration changed while PHP was checking it. Reload before continuing."));
    EXPECT_TRUE(contents(ini).endsWith("; edited meanwhile\n"));
    EXPECT_TRUE(PHPExtensionManager::records(profile).front().enabled);

    QFile::remove(folder.filePath(QStringLiteral("edit")));
    EXPECT_EQ(awaitOutcome(manager.setEnabled(false, record.id, runtime)), QStringLiteral("ok"));
    EXPECT_FALSE(PHPExtensionManager::records(profile).front().enabled);
    EXPECT_EQ(contents(ini), record.configurationText()
                                 .replace(QStringLiteral("\nextension"), QStringLiteral("\n; extension"))
                                 .toUtf8());
}

TEST(PHPExtensionManagerOwnership, AcceptsOnlyModulesOfTheProfilesCache)
{
    QTemporaryDir folder;
    const PHPConfigurationProfile profile{.directory = folder.path()};
    const QString digest(64, u'a');
    QDir(folder.path()).mkpath(QStringLiteral("modules/") + digest);
    QDir(folder.path()).mkpath(QStringLiteral("elsewhere"));
    ASSERT_EQ(symlink(QFile::encodeName(folder.filePath(QStringLiteral("modules"))).constData(),
                      QFile::encodeName(folder.filePath(QStringLiteral("linked"))).constData()),
              0);
    struct Case
    {
        const char *label;
        QString path;
        bool owned;
    };
    const Case cases[] = {
        {"cached module", QStringLiteral("modules/") + digest + QStringLiteral("/redis.so"), true},
        {"upper-case digest", QStringLiteral("modules/") + digest.toUpper() + QStringLiteral("/redis.so"),
         false},
        {"nested deeper", QStringLiteral("modules/") + digest + QStringLiteral("/x/redis.so"), false},
        {"through a link", QStringLiteral("linked/") + digest + QStringLiteral("/redis.so"), false},
        {"not .so", QStringLiteral("modules/") + digest + QStringLiteral("/redis.dylib"), false},
        {"the cache itself", QStringLiteral("modules"), false},
        {"outside", QStringLiteral("elsewhere/redis.so"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PHPExtensionManager::owns(folder.filePath(c.path), profile), c.owned);
    }
}

TEST(PHPExtensionManagerModuleKey, MapsOPcacheToTheNamePHPReportsIt)
{
    EXPECT_EQ(PHPExtensionManager::moduleKey(QStringLiteral("OPcache")), QStringLiteral("zend opcache"));
    EXPECT_EQ(PHPExtensionManager::moduleKey(QStringLiteral("Redis")), QStringLiteral("redis"));
}

} // namespace
} // namespace kiv
