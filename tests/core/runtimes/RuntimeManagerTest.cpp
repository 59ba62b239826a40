// The runtime manager driven through its public operations, in a temporary data root, with small
// scripts as runtimes and, where the behaviour depends on them, Debian's real PHP and Node.js.
#include "core/runtimes/RuntimeManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/runtimes/RuntimeProjectInventory.h"
#include "support/EventWait.h"
#include "support/PHPProfilePreparation.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

void writeProgram(const QString &path, const QByteArray &body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0755), 0);
}

/// The raw text of a symbolic link, or "" when there is none.
QString rawLink(const QString &path)
{
    QByteArray buffer(4096, '\0');
    const ssize_t length = readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
    return length < 0 ? QString() : QFile::decodeName(buffer.left(length));
}

struct stat statusOf(const QString &path)
{
    struct stat info = {};
    lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

QString failure(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const std::exception &error) {
        return describeError(error);
    }
    return QStringLiteral("ok");
}

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(10'000));
    return QString::fromUtf8(process.readAllStandardOutput());
}

class RuntimeManagerTest : public testing::Test
{
protected:
    RuntimeManagerTest() { useRoot(m_folder.filePath(QStringLiteral("data"))); }

    void useRoot(const QString &root)
    {
        m_context.root = DataRoot(root);
        m_context.home = m_folder.filePath(QStringLiteral("home"));
        m_context.environment = {{QStringLiteral("PATH"), path("path")}, {QStringLiteral("KIV_HOME"), root}};
        m_context.homebrewPrefixes = {};
        m_context.versionedPHPFolders = {};
        m_context.bunFolders = {};
        m_context.runProgram = [calls = m_probes](ProcessRunner::Request request, CancellationToken cancel) {
            ++*calls;
            return ProcessRunner::run(std::move(request), std::move(cancel));
        };
    }
    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    QString bin(const QString &name) const { return m_context.root.bin() + u'/' + name; }
    RuntimeInstallation node(const QString &folder, const QString &version = QStringLiteral("22.3.0")) const
    {
        return {RuntimeFamily::node, version, path(folder) + QStringLiteral("/node"),
                QStringLiteral("System"), false};
    }
    /// A Node.js folder with node and the given companion programs.
    void writeNode(const QString &folder, const QStringList &companions)
    {
        writeProgram(path(folder + QStringLiteral("/node")), "echo v22.3.0");
        for (const QString &name : companions) {
            writeProgram(path(folder + u'/' + name), "true");
        }
    }
    QStringList hiddenInBin() const
    {
        return QDir(m_context.root.bin())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .filter(QRegularExpression(QStringLiteral("^\\.")));
    }

    QTemporaryDir m_folder;
    std::shared_ptr<int> m_probes = std::make_shared<int>(0);
    RuntimeContext m_context{.root = DataRoot(QString())};
};

TEST_F(RuntimeManagerTest, MakesDebianPHPAndNodeTheDefaultsAndWritesNothingTheSecondTime)
{
    m_context.environment[QStringLiteral("PATH")] = QStringLiteral("/usr/bin:/bin");
    m_context.versionedPHPFolders = {QStringLiteral("/usr/bin")};
    m_context.prepareConfiguration = test::preparePHPProfile;
    RuntimeManager manager(m_context);
    syncWait(manager.refresh());

    ASSERT_FALSE(manager.lastError()) << manager.lastError()->toStdString();
    const std::optional<RuntimeInstallation> php = manager.defaultInstallation(RuntimeFamily::php);
    ASSERT_TRUE(php && php->isDefault);
    EXPECT_EQ(php->source, "System");
    EXPECT_TRUE(php->version.startsWith(QStringLiteral("8.2."))) << php->version.toStdString();
    const std::optional<PHPConfigurationProfile> profile =
        PHPConfiguration::existingProfile(php->executablePath, m_context.root);
    ASSERT_TRUE(profile) << "no profile prepared";
    EXPECT_EQ(syncWait(manager.phpConfiguration(*php)), profile->directory + QStringLiteral("/php.ini"));
    EXPECT_TRUE(QFileInfo::exists(profile->directory + QStringLiteral("/php.ini")));
    const std::optional<RuntimeInstallation> node = manager.defaultInstallation(RuntimeFamily::node);
    ASSERT_TRUE(node && node->isDefault);
    EXPECT_EQ(syncWait(manager.phpConfiguration(*node)), std::nullopt);
    EXPECT_EQ(node->source, "System");
    EXPECT_EQ(QFileInfo(bin("php")).canonicalFilePath(), QStringLiteral("/usr/bin/php8.2"));
    EXPECT_EQ(rawLink(bin("npm")), QStringLiteral("/usr/bin/npm"));

    const QString shim = manager.shimsDirectory() + QStringLiteral("/php");
    QFile file(shim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("#!/bin/sh\n# Generated by KIV. Runtime selection is performed without sourcing "
                             "project files.\nexec '%1/bin/kiv' 'php' \"$@\"\n")
                  .arg(m_context.root.path()));
    EXPECT_EQ(statusOf(shim).st_mode & 07777, 0700U);
    EXPECT_EQ(QDir(manager.shimsDirectory()).entryList(QDir::Files).size(), 10);
    const RuntimeProjectInventory inventory = RuntimeProjectInventory::load(m_context.root);
    EXPECT_EQ(inventory.installations.front().executablePath, QStringLiteral("/usr/bin/php8.2"));

    const QStringList watched{shim, m_context.root.runtimeInventory(), bin("php"), bin("node")};
    std::vector<timespec> before;
    for (const QString &entry : watched) {
        before.push_back(statusOf(entry).st_mtim);
    }
    syncWait(manager.refresh());
    EXPECT_FALSE(manager.lastError());
    for (qsizetype index = 0; index < watched.size(); ++index) {
        EXPECT_EQ(statusOf(watched[index]).st_mtim.tv_nsec, before[static_cast<std::size_t>(index)].tv_nsec)
            << watched[index].toStdString();
        EXPECT_EQ(statusOf(watched[index]).st_mtim.tv_sec, before[static_cast<std::size_t>(index)].tv_sec);
    }
    EXPECT_EQ(QFileInfo(bin("php")).canonicalFilePath(), QStringLiteral("/usr/bin/php8.2"));
}

TEST_F(RuntimeManagerTest, KeepsASideBySidePHPChosenAsDefault)
{
    // Debian's layout: "php8.2" beside a "php" that is another version.
    writeProgram(path("side/php"), "echo 8.3.0");
    writeProgram(path("side/php8.2"), "echo 8.2.0");
    m_context.versionedPHPFolders = {path("side")};
    RuntimeManager manager(m_context);
    syncWait(manager.refresh());
    const auto sideBySide = std::find_if(manager.installations().begin(), manager.installations().end(),
                                         [this](const RuntimeInstallation &installation) {
                                             return installation.executablePath == path("side/php8.2");
                                         });
    ASSERT_NE(sideBySide, manager.installations().end());

    manager.setDefault(*sideBySide);
    EXPECT_EQ(rawLink(bin("php")), path("side/php8.2"));
    EXPECT_EQ(run(bin("php"), {}), "8.2.0\n");
    syncWait(manager.refresh());
    EXPECT_EQ(rawLink(bin("php")), path("side/php8.2"));
    EXPECT_EQ(manager.defaultInstallation(RuntimeFamily::php).value_or(RuntimeInstallation{}).executablePath,
              path("side/php8.2"))
        << "the refresh kept the user's choice";
}

TEST_F(RuntimeManagerTest, RefusesToReplaceALauncherThatIsNoLink)
{
    writeNode(QStringLiteral("a"), {});
    QDir().mkpath(m_context.root.bin());
    writeProgram(bin("node"), "echo mine");
    RuntimeManager manager(m_context);
    EXPECT_EQ(
        failure([&] { manager.setDefault(node(QStringLiteral("a"))); }),
        "KIV's node launcher was replaced by a file or folder. Move it aside before switching versions. "
        "Nothing was changed.");
    EXPECT_TRUE(hiddenInBin().isEmpty());
    EXPECT_TRUE(manager.installations().empty());
    EXPECT_FALSE(manager.defaultSelectionRevision(RuntimeFamily::node));
}

TEST_F(RuntimeManagerTest, SwitchesCompanionLaunchersAndKeepsAnOutsideChange)
{
    writeNode(QStringLiteral("a"), {"npm", "npx", "corepack"});
    writeNode(QStringLiteral("b"), {"npm", "npx"});
    RuntimeManager manager(m_context);
    manager.setDefault(node(QStringLiteral("a")));
    EXPECT_EQ(rawLink(bin("corepack")), path("a/corepack"));
    const std::optional<QUuid> firstRevision = manager.defaultSelectionRevision(RuntimeFamily::node);
    ASSERT_TRUE(firstRevision);

    manager.setDefault(node(QStringLiteral("b")));
    EXPECT_EQ(rawLink(bin("node")), path("b/node"));
    EXPECT_FALSE(QFileInfo::exists(bin("corepack")) || QFileInfo(bin("corepack")).isSymLink());
    ASSERT_EQ(manager.installations().size(), 2U);
    EXPECT_TRUE(manager.installations()[1].isDefault);
    EXPECT_FALSE(manager.installations()[0].isDefault);
    manager.setDefault(node(QStringLiteral("a")));
    EXPECT_EQ(rawLink(bin("corepack")), path("a/corepack"));

    // Another process repoints npm after the switch staged its links.
    m_context.afterLaunchersStaged = [this] {
        unlink(QFile::encodeName(bin("npm")).constData());
        symlink("/elsewhere/npm", QFile::encodeName(bin("npm")).constData());
    };
    RuntimeManager racing(m_context);
    const QString outcome = failure([&] { racing.setDefault(node(QStringLiteral("b"))); });
    EXPECT_EQ(outcome,
              "KIV's npm launcher changed during the version switch. Its newer value was preserved.");
    EXPECT_EQ(rawLink(bin("node")), path("a/node"));
    EXPECT_EQ(rawLink(bin("npm")), QStringLiteral("/elsewhere/npm"));
    EXPECT_EQ(rawLink(bin("corepack")), path("a/corepack"));
    EXPECT_TRUE(hiddenInBin().isEmpty());
    EXPECT_TRUE(racing.installations().empty());
    EXPECT_TRUE(racing.defaultSelectionRevision(RuntimeFamily::node));
}

TEST_F(RuntimeManagerTest, PutsTheLaunchersBackWhenTheInventoryCannotBeSaved)
{
    writeNode(QStringLiteral("a"), {"npm", "npx", "corepack"});
    writeNode(QStringLiteral("b"), {"npm", "npx"});
    RuntimeManager manager(m_context);
    manager.setDefault(node(QStringLiteral("a")));
    const std::vector<RuntimeInstallation> before = manager.installations();
    QFile::remove(m_context.root.runtimeInventory());
    ASSERT_TRUE(QDir().mkpath(m_context.root.runtimeInventory() + QStringLiteral("/blocked")));

    const QString outcome = failure([&] { manager.setDefault(node(QStringLiteral("b"))); });
    EXPECT_TRUE(
        outcome.contains(QStringLiteral("\nVersion recovery needs attention: could not restore runtime "
                                        "inventory: ")))
        << outcome.toStdString();
    for (const char *name : {"node", "npm", "npx", "corepack"}) {
        EXPECT_EQ(rawLink(bin(name)), path(QStringLiteral("a/") + name)) << name;
    }
    EXPECT_EQ(manager.installations(), before);
    EXPECT_TRUE(hiddenInBin().isEmpty());
}

TEST_F(RuntimeManagerTest, NeverPointsALauncherAtALauncher)
{
    writeNode(QStringLiteral("a"), {});
    RuntimeManager manager(m_context);
    manager.setDefault(node(QStringLiteral("a")));
    RuntimeInstallation launcher = node(QStringLiteral("a"));
    launcher.executablePath = bin("node");
    EXPECT_EQ(failure([&] { manager.setDefault(launcher); }),
              "KIV's own launchers and shims cannot be a default runtime. Refresh the runtime list.");
    EXPECT_EQ(rawLink(bin("node")), path("a/node"));
}

TEST_F(RuntimeManagerTest, WritesShimsAndAShellLineThatSurviveQuotesSpacesAndDollars)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0); // modes matter only to a user they bind
    }
    useRoot(m_folder.filePath(QStringLiteral("it's a $HOME root")));
    writeProgram(bin("kiv"), "printf '%s|' \"$@\"");
    RuntimeManager manager(m_context);
    manager.installShims();
    EXPECT_EQ(run(QStringLiteral("sh"), {manager.shimsDirectory() + QStringLiteral("/npm"), "a b", "$PATH"}),
              "npm|a b|$PATH|");

    const QString line = manager.shellPathInstruction();
    EXPECT_TRUE(line.contains(QStringLiteral("it'\\''s"))) << line.toStdString();
    EXPECT_EQ(run(QStringLiteral("bash"), {"-c", line + QStringLiteral("; printf %s \"$PATH\"")}),
              manager.shimsDirectory() + u':' + manager.binDirectory() + u':' + qEnvironmentVariable("PATH"));

    // A second run rewrites nothing; a wrong mode is put right without touching the content.
    const QString shim = manager.shimsDirectory() + QStringLiteral("/php");
    chmod(QFile::encodeName(shim).constData(), 0755);
    const ino_t inode = statusOf(shim).st_ino;
    manager.installShims();
    EXPECT_EQ(statusOf(shim).st_mode & 07777, 0700U);
    EXPECT_EQ(statusOf(shim).st_ino, inode);
}

TEST_F(RuntimeManagerTest, JoinsRefreshesAskedAtOnceAndKeepsTheStateWhenCancelled)
{
    // Managed runtimes: the executable lookup would find Debian's programs before any PATH entry.
    const QString php = m_context.root.file(QStringLiteral("runtimes/php/8.3.1/bin/php"));
    writeProgram(php, "echo 8.3.1");
    writeProgram(m_context.root.file(QStringLiteral("runtimes/node/20.1.0/bin/node")), "echo v20.1.0");
    RuntimeManager manager(m_context);
    int changes = 0;
    QObject::connect(&manager, &RuntimeManager::changed, [&changes] { ++changes; });

    QCoro::Task<> first = manager.refresh();
    QCoro::Task<> second = manager.refresh();
    EXPECT_TRUE(manager.isRefreshing());
    syncWait(std::move(first));
    syncWait(std::move(second));
    EXPECT_FALSE(manager.isRefreshing());
    ASSERT_GE(manager.installations().size(), 2U);
    EXPECT_EQ(*m_probes, static_cast<int>(manager.installations().size()))
        << "both requests were served by one discovery";

    *m_probes = 0;
    syncWait(manager.refresh());
    const int probesPerPass = *m_probes;
    const std::vector<RuntimeInstallation> published = manager.installations();
    const auto listed = [&published](const char *path) {
        return std::any_of(
            published.begin(), published.end(),
            [path](const RuntimeInstallation &installation) { return installation.executablePath == path; });
    };
    EXPECT_TRUE(listed("/usr/bin/php") && listed("/usr/bin/node")) << "the system's programs stay listed";
    changes = 0;
    syncWait(manager.refresh());
    EXPECT_EQ(changes, 2) << "an unchanged result only toggles isRefreshing";

    writeProgram(php, "echo 8.3.2");
    CancellationToken cancel;
    QCoro::Task<> cancelled = manager.refresh(cancel);
    cancel.cancel();
    syncWait(std::move(cancelled));
    EXPECT_EQ(manager.installations(), published);
    EXPECT_FALSE(manager.isRefreshing());

    // A mutation during a pass gets one more pass, and the first one publishes nothing.
    *m_probes = 0;
    QCoro::Task<> plain = manager.refresh();
    QCoro::Task<> mutation1 = manager.refreshAfterMutation();
    QCoro::Task<> mutation2 = manager.refreshAfterMutation();
    syncWait(std::move(plain));
    syncWait(std::move(mutation1));
    syncWait(std::move(mutation2));
    EXPECT_EQ(*m_probes, 2 * probesPerPass);
    EXPECT_EQ(manager.installations().front().version, "8.3.2");
}

TEST_F(RuntimeManagerTest, SavesNothingFromAPassOvertakenWhileComposerAnswers)
{
    const QString php = m_context.root.file(QStringLiteral("runtimes/php/8.3.1/bin/php"));
    writeProgram(php, "echo 8.3.1");
    RuntimeManager manager(m_context);
    syncWait(manager.refresh());
    const QString inventory = m_context.root.file(QStringLiteral("runtime-inventory.json"));
    ASSERT_TRUE(QFile::exists(inventory));

    // A Composer that answers only once the test lets it, and says when it has been asked.
    const QString asked = path("asked");
    const QString hold = path("hold");
    QDir().mkpath(asked);
    writeProgram(bin(QStringLiteral("composer")), "mktemp '" + asked.toUtf8() +
                                                      "/XXXXXX' >/dev/null\n"
                                                      "while [ -e '" +
                                                      hold.toUtf8() +
                                                      "' ]; do sleep 0.02; done\n"
                                                      "echo 'Composer version 2.8.1 2024-10-04 11:31:01'");
    const auto timesAsked = [&asked] { return QDir(asked).entryList(QDir::Files).size(); };
    const auto forgetFiles = [this, &inventory] {
        QFile::remove(inventory);
        QDir(m_context.root.shims()).removeRecursively();
    };

    // Cancelled while Composer answers: the pass writes neither the inventory nor the shims.
    QFile(hold).open(QIODevice::WriteOnly);
    CancellationToken cancel;
    QCoro::Task<> cancelled = manager.refresh(cancel);
    ASSERT_TRUE(test::waitUntil([&] { return timesAsked() == 1; }, std::chrono::seconds(60)));
    forgetFiles();
    cancel.cancel();
    syncWait(std::move(cancelled));
    EXPECT_FALSE(QFile::exists(inventory));
    EXPECT_FALSE(QFile::exists(m_context.root.shims()));

    // A runtime installed while Composer answers: only the pass that sees it writes the files.
    QCoro::Task<> plain = manager.refresh();
    ASSERT_TRUE(test::waitUntil([&] { return timesAsked() == 2; }, std::chrono::seconds(60)));
    forgetFiles();
    writeProgram(php, "echo 8.3.2");
    QCoro::Task<> mutation = manager.refreshAfterMutation();
    std::optional<bool> savedBeforeTheNewPass;
    QObject::connect(&manager, &RuntimeManager::changed, [&] {
        if (!savedBeforeTheNewPass && manager.installations().front().version == "8.3.2") {
            savedBeforeTheNewPass = QFile::exists(inventory);
        }
    });
    QFile::remove(hold);
    syncWait(std::move(plain));
    syncWait(std::move(mutation));
    EXPECT_EQ(savedBeforeTheNewPass, false) << "the overtaken pass saved its stale inventory";
    EXPECT_EQ(RuntimeProjectInventory::load(m_context.root).installations.front().version, "8.3.2");
    EXPECT_TRUE(QFile::exists(m_context.root.shims() + QStringLiteral("/php")));
    EXPECT_EQ(manager.composerVersion(), "2.8.1");
}

QCoro::Task<QString> preparation(QString executable, std::shared_ptr<bool> fails)
{
    if (*fails && executable.contains(QStringLiteral("/runtimes/"))) {
        throw KIVError(QStringLiteral("The profile folder is not private."));
    }
    co_return QStringLiteral("/profiles/") + QFileInfo(executable).fileName();
}

TEST_F(RuntimeManagerTest, ReportsItsOwnProblemUntilAPassNoLongerFindsIt)
{
    writeProgram(m_context.root.file(QStringLiteral("runtimes/php/8.3.1/bin/php")), "echo 8.3.1");
    auto fails = std::make_shared<bool>(true);
    m_context.prepareConfiguration = [fails](QString executable, QString, CancellationToken) {
        return preparation(std::move(executable), fails);
    };
    RuntimeManager manager(m_context);
    syncWait(manager.refresh());
    EXPECT_EQ(manager.lastError(),
              QStringLiteral(
                  "Could not prepare PHP 8.3.1's private configuration: The profile folder is not private."));
    EXPECT_EQ(manager.installations().front().version, "8.3.1") << "the PHP stays listed";

    *fails = false;
    syncWait(manager.refresh());
    EXPECT_FALSE(manager.lastError());

    // Another operation's refusal is not the refresh's to clear.
    syncWait(manager.updateComposer());
    const std::optional<QString> refusal = manager.lastError();
    ASSERT_TRUE(refusal);
    syncWait(manager.refresh());
    EXPECT_EQ(manager.lastError(), refusal);

    // Asking for the php.ini prepares the profile again and keeps its failure.
    *fails = true;
    EXPECT_EQ(syncWait(manager.phpConfiguration(manager.installations().front())), std::nullopt);
    EXPECT_EQ(manager.lastError(), QStringLiteral("The profile folder is not private."));
}

TEST_F(RuntimeManagerTest, KeepsTheNodeAliasesOfTheInventoryAndResolvesLinksInIt)
{
    writeNode(QStringLiteral("a"), {});
    QDir().mkpath(path("links"));
    QFile::link(path("a/node"), path("links/node"));
    RuntimeProjectInventory{{}, std::nullopt, {{"lts/iron", "20"}}}.save(m_context.root);
    RuntimeManager manager(m_context);
    EXPECT_EQ(manager.nodeAliases().at("lts/iron"), "20");

    RuntimeInstallation linked = node(QStringLiteral("links"));
    manager.setDefault(linked);
    EXPECT_EQ(manager.installations().front().executablePath, path("links/node"));
    const RuntimeProjectInventory saved = RuntimeProjectInventory::load(m_context.root);
    EXPECT_EQ(saved.installations.front().executablePath, QFileInfo(path("a/node")).canonicalFilePath());
    EXPECT_EQ(saved.nodeAliases.at("lts/iron"), "20");
}

} // namespace
} // namespace kiv
