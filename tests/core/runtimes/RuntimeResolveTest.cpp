// Pins resolved by the runtime manager and the commands its inventory builds, over managed
// runtimes written as small scripts beside Debian's real PHP 8.2 and Node.js.
#include "core/runtimes/RuntimeManager.h"

#include <sys/stat.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/runtimes/RuntimeProjectInventory.h"

namespace kiv {
namespace {

void writeFile(const QString &path, const QByteArray &content, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0);
}

/// Only Debian's PHP gets a real profile: the managed scripts are no PHP that could load one.
QCoro::Task<QString> prepareDebianProfile(QString executable, QString root, CancellationToken cancel)
{
    if (!executable.startsWith(QStringLiteral("/usr/"))) {
        co_return QString();
    }
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    const PrebuiltPHPDownload::Configuration noPackages;
    const PHPConfigurationProfile profile = co_await PHPConfiguration::prepare(
        std::move(executable), DataRoot(std::move(root)), noPackages, std::move(cancel));
    co_return profile.directory;
}

QString resolveFailure(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("no error");
}

class RuntimeResolveTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_context.root = DataRoot(path(QStringLiteral("data")));
        m_context.home = path(QStringLiteral("home"));
        m_context.environment = {{QStringLiteral("PATH"), path(QStringLiteral("empty"))},
                                 {QStringLiteral("KIV_HOME"), m_context.root.path()}};
        m_context.homebrewPrefixes = {};
        m_context.versionedPHPFolders = {QStringLiteral("/usr/bin")};
        m_context.bunFolders = {};
        m_context.prepareConfiguration = prepareDebianProfile;
        managed(QStringLiteral("php"), QStringLiteral("8.3.1"));
        managed(QStringLiteral("php"), QStringLiteral("8.4.2"));
        managed(QStringLiteral("php"), QStringLiteral("8.5.0RC1"));
        managed(QStringLiteral("node"), QStringLiteral("20.1.0"), {QStringLiteral("npm")});
        managed(QStringLiteral("node"), QStringLiteral("22.3.0"),
                {QStringLiteral("npm"), QStringLiteral("npx")});
        RuntimeProjectInventory{{}, std::nullopt, {{QStringLiteral("lts/iron"), QStringLiteral("20")}}}.save(
            m_context.root);
        m_manager = std::make_unique<RuntimeManager>(m_context);
        syncWait(m_manager->refresh());
        ASSERT_FALSE(m_manager->lastError()) << m_manager->lastError()->toStdString();
        m_debianPHP = system(RuntimeFamily::php);
        m_debianNode = system(RuntimeFamily::node);
        ASSERT_TRUE(m_debianPHP.version.startsWith(QStringLiteral("8.2.")));
        ASSERT_TRUE(m_debianNode.version.startsWith(QStringLiteral("20.")));
    }

    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    /// A folder of the test, created, with links resolved as pins report it.
    QString folder(const QString &relative) const
    {
        QDir().mkpath(path(relative));
        return canonicalPath(path(relative));
    }
    QString bin(const QString &family, const QString &version) const
    {
        return canonicalPath(m_context.root.file(QStringLiteral("runtimes/%1/%2/bin").arg(family, version)));
    }
    void managed(const QString &family, const QString &version, const QStringList &companions = {})
    {
        const QString folder = m_context.root.file(QStringLiteral("runtimes/%1/%2/bin").arg(family, version));
        const QByteArray printed =
            family == QStringLiteral("node") ? "v" + version.toUtf8() : version.toUtf8();
        writeFile(folder + u'/' + family, "#!/bin/sh\necho " + printed + "\n", 0755);
        for (const QString &name : companions) {
            writeFile(folder + u'/' + name, "#!/bin/sh\n", 0755);
        }
    }
    RuntimeInstallation system(RuntimeFamily family) const
    {
        for (const RuntimeInstallation &installation : m_manager->installations()) {
            if (installation.family == family && !installation.isManaged()) {
                return installation;
            }
        }
        return {};
    }
    RuntimeCommand command(RuntimeTool tool, const QString &relative,
                           const std::optional<RuntimeProjectInventory> &inventory = std::nullopt,
                           const ManagedRuntimePackages::BunCheck &checkBun = {}) const
    {
        return inventory.value_or(m_manager->inventory())
            .command(tool, folder(relative), m_context.root,
                     {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}}, checkBun);
    }

    QTemporaryDir m_folder;
    RuntimeContext m_context{.root = DataRoot(QString())};
    std::unique_ptr<RuntimeManager> m_manager;
    RuntimeInstallation m_debianPHP;
    RuntimeInstallation m_debianNode;
};

TEST_F(RuntimeResolveTest, ResolvesExplicitVersionsAndPinFilesButNotTheManifest)
{
    writeFile(path(QStringLiteral("p83/.php-version")), "# the project's PHP\n8.3\n");
    writeFile(path(QStringLiteral("p83/kiv.json")), R"({"schemaVersion":2,"phpVersion":"8.2"})");
    writeFile(path(QStringLiteral("n20/.nvmrc")), "20.1\n");
    struct Case
    {
        const char *label;
        RuntimeFamily family;
        std::optional<QString> version;
        std::optional<QString> directory;
        QString expected; ///< the version resolved
    };
    const Case cases[] = {
        {"no pin: the default", RuntimeFamily::php, std::nullopt, std::nullopt, QStringLiteral("8.4.2")},
        {"a blank version is no pin", RuntimeFamily::php, QStringLiteral("  "), std::nullopt,
         QStringLiteral("8.4.2")},
        {"explicit minor, spaces around", RuntimeFamily::php, QStringLiteral(" 8.3 "), std::nullopt,
         QStringLiteral("8.3.1")},
        {"explicit Debian line", RuntimeFamily::php, QStringLiteral("8.2"), std::nullopt,
         m_debianPHP.version},
        {"a preview only by its own name", RuntimeFamily::php, QStringLiteral("8.5.0RC1"), std::nullopt,
         QStringLiteral("8.5.0RC1")},
        {"pin file, manifest ignored", RuntimeFamily::php, std::nullopt, QStringLiteral("p83"),
         QStringLiteral("8.3.1")},
        {"pin file of a parent", RuntimeFamily::php, std::nullopt, QStringLiteral("p83/src/deep"),
         QStringLiteral("8.3.1")},
        {"explicit beats the pin file", RuntimeFamily::php, QStringLiteral("8.2"), QStringLiteral("p83"),
         m_debianPHP.version},
        {"Node.js default", RuntimeFamily::node, std::nullopt, std::nullopt, QStringLiteral("22.3.0")},
        {"alias: newest of its line", RuntimeFamily::node, QStringLiteral("lts/Iron"), std::nullopt,
         m_debianNode.version},
        {".nvmrc", RuntimeFamily::node, std::nullopt, QStringLiteral("n20"), QStringLiteral("20.1.0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QString> directory =
            c.directory ? std::optional<QString>(folder(*c.directory)) : std::nullopt;
        const std::optional<RuntimeInstallation> resolved =
            m_manager->resolve(c.family, c.version, directory);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->version, c.expected);
    }
    EXPECT_FALSE(m_manager->resolve(RuntimeFamily::bun, std::nullopt)) << "no Bun is installed";
}

TEST_F(RuntimeResolveTest, RefusesPinsNothingInstalledSatisfies)
{
    writeFile(path(QStringLiteral("p74/.php-version")), "7.4\n");
    writeFile(path(QStringLiteral("bad/.nvmrc")), "20\n22\n");
    const QString p74 = folder(QStringLiteral("p74"));
    struct Case
    {
        const char *label;
        RuntimeFamily family;
        std::optional<QString> version;
        std::optional<QString> directory;
        QString sentence;
    };
    const Case cases[] = {
        {"a line with only a preview", RuntimeFamily::php, QStringLiteral("8.5"), std::nullopt,
         QStringLiteral(
             "PHP 8.5 is pinned in KIV, but no matching version is installed. Install it in Runtimes or "
             "change the pin. KIV did not fall back to a different version.")},
        {"the pin file is named", RuntimeFamily::php, std::nullopt, p74,
         QStringLiteral(
             "PHP 7.4 is pinned in %1/.php-version, but no matching version is installed. Install it in "
             "Runtimes or change the pin. KIV did not fall back to a different version.")
             .arg(p74)},
        {"unsupported text", RuntimeFamily::php, QStringLiteral("latest"), std::nullopt,
         QStringLiteral("Unsupported PHP version 'latest' in KIV. Use an exact, major or minor version.")},
        {"unknown alias", RuntimeFamily::node, QStringLiteral("lts/hydrogen"), std::nullopt,
         QStringLiteral(
             "The Node.js alias 'lts/hydrogen' in KIV has no cached upstream release information. Check "
             "for Updates in Node.js, or use a numeric version.")},
        {"a pin file of two versions", RuntimeFamily::node, std::nullopt, folder(QStringLiteral("bad")),
         QStringLiteral("%1/.nvmrc must contain one version. Comments and blank lines are allowed.")
             .arg(folder(QStringLiteral("bad")))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(resolveFailure([&] { m_manager->resolve(c.family, c.version, c.directory); }), c.sentence);
    }
}

TEST_F(RuntimeResolveTest, BuildsTheCommandOfTheInventoryWithSitePinsFirst)
{
    // The site's record wins over its pin file and its manifest.
    writeFile(path(QStringLiteral("site/.php-version")), "8.4\n");
    writeFile(path(QStringLiteral("site/kiv.json")), R"({"schemaVersion":2,"phpVersion":"8.2"})");
    writeFile(m_context.root.file(QStringLiteral("sites.json")),
              QStringLiteral(R"({"sites":[{"path":"%1","phpVersion":"8.3"}]})")
                  .arg(folder(QStringLiteral("site")))
                  .toUtf8());
    const RuntimeCommand php = command(RuntimeTool::php, QStringLiteral("site/public"));
    EXPECT_EQ(php.executable, bin(QStringLiteral("php"), QStringLiteral("8.3.1")) + QStringLiteral("/php"));
    EXPECT_EQ(php.pin, (RuntimeProjectPin{QStringLiteral("8.3"), std::nullopt}));
    EXPECT_TRUE(php.arguments.isEmpty());
    EXPECT_EQ(php.environment.at(QStringLiteral("PATH")),
              bin(QStringLiteral("php"), QStringLiteral("8.3.1")) + u':' +
                  bin(QStringLiteral("node"), QStringLiteral("22.3.0")) + u':' + m_context.root.bin() +
                  QStringLiteral(":/usr/bin:/bin"));

    writeFile(path(QStringLiteral("n20/.nvmrc")), "20.1\n");
    const RuntimeCommand npm = command(RuntimeTool::npm, QStringLiteral("n20"));
    EXPECT_EQ(npm.executable,
              bin(QStringLiteral("node"), QStringLiteral("20.1.0")) + QStringLiteral("/node"));
    EXPECT_EQ(npm.arguments,
              QStringList{bin(QStringLiteral("node"), QStringLiteral("20.1.0")) + QStringLiteral("/npm")});
}

TEST_F(RuntimeResolveTest, RunsDebianPHPWithTheProfileTheManagerPrepared)
{
    writeFile(path(QStringLiteral("legacy/.php-version")), "8.2\n");
    const RuntimeCommand php = command(RuntimeTool::php, QStringLiteral("legacy"));
    EXPECT_EQ(php.executable, canonicalPath(m_debianPHP.executablePath));
    ASSERT_TRUE(php.environment.contains(QStringLiteral("PHPRC"))) << "the refresh prepared a profile";

    QProcess process;
    QProcessEnvironment environment;
    for (const auto &[name, value] : php.environment) {
        environment.insert(name, value);
    }
    process.setProcessEnvironment(environment);
    process.start(php.executable, {QStringLiteral("-r"), QStringLiteral("echo php_ini_loaded_file();")});
    ASSERT_TRUE(process.waitForFinished(20'000));
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()), php.environment.at(QStringLiteral("PHPRC")))
        << "PHP reads the profile KIV prepared for it";
}

TEST_F(RuntimeResolveTest, RefusesWhatNoLongerRunsOrIsMissing)
{
    // The refresh wrote the shims; an inventory entry that leads into them would call itself.
    RuntimeProjectInventory inventory = m_manager->inventory();
    inventory.composerPath.reset(); // the machine may have a Composer of its own
    const QString shim = m_context.root.shims() + QStringLiteral("/php");
    inventory.installations.push_back(
        {RuntimeFamily::php, QStringLiteral("8.6.0"), shim, QStringLiteral("System")});
    writeFile(path(QStringLiteral("p86/.php-version")), "8.6\n");
    const QString managedBun = path(QStringLiteral("bun/bun"));
    writeFile(managedBun, "#!/bin/sh\n", 0755);
    inventory.installations.push_back(
        {RuntimeFamily::bun, QStringLiteral("1.2.4"), managedBun, QStringLiteral("KIV")});
    const ManagedRuntimePackages::BunCheck olderReceipt = [](const QString &, const QString &) {
        return ManagedRuntimePackages::VerifiedBun{QStringLiteral("bun-1.2.3"), QStringLiteral("1.2.3")};
    };
    writeFile(path(QStringLiteral("n20/.nvmrc")), "20.1\n");

    struct Case
    {
        const char *label;
        RuntimeTool tool;
        QString folder;
        QString sentence;
    };
    const Case cases[] = {
        {"a runtime inside the shims folder", RuntimeTool::php, QStringLiteral("p86"),
         QStringLiteral("PHP 8.6.0 is no longer available. Refresh Runtimes in KIV.")},
        {"a managed Bun whose receipt names another version", RuntimeTool::bun, QStringLiteral("any"),
         QStringLiteral("Bun's signed receipt differs from its inventory. Refresh Runtimes.")},
        {"no npx beside Node.js", RuntimeTool::npx, QStringLiteral("n20"),
         QStringLiteral(
             "npx is not included with Node.js 20.1.0. Install a Node.js distribution that provides it.")},
        {"no Composer", RuntimeTool::composer, QStringLiteral("any"),
         QStringLiteral("Install Composer in KIV before running this command.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(resolveFailure([&] { command(c.tool, c.folder, inventory, olderReceipt); }), c.sentence);
    }

    // A Bun found outside KIV has no receipt to check.
    inventory.installations.back().source = QStringLiteral("System");
    EXPECT_EQ(command(RuntimeTool::bunx, QStringLiteral("any"), inventory).arguments,
              QStringList{QStringLiteral("x")});

    // A runtime removed since the last refresh is refused, not replaced by another version.
    QDir(m_context.root.file(QStringLiteral("runtimes/php/8.4.2"))).removeRecursively();
    EXPECT_EQ(resolveFailure([&] { command(RuntimeTool::php, QStringLiteral("any")); }),
              QStringLiteral("PHP 8.4.2 is no longer available. Refresh Runtimes in KIV."));
}

} // namespace
} // namespace kiv
