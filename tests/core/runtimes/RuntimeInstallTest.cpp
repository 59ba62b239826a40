// Node.js installs and runtime removals through the runtime manager, from a release built at test
// time out of Debian's own Node.js and served by the loopback package host, and the install
// queue running several of them.
#include "core/runtimes/RuntimeManager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/runtimes/IsolatedRuntimeContext.h"
#include "core/runtimes/NodeRuntimeDownload.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::LoopbackPackageOrigin;
using test::waitUntil;

const QString nodeHost = QStringLiteral("nodejs.kiv.test");

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(20'000)) << program.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

/// The version of Debian's Node.js, without its "v".
QString systemNodeVersion()
{
    static const QString version = run(QStringLiteral("/usr/bin/node"), {QStringLiteral("--version")}).mid(1);
    return version;
}

/// Debian's node for its own version (so it really runs), else a script that reports `version`.
void writeNode(const QString &path, const QString &version)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (version == systemNodeVersion()) {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/node"), path));
        return;
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho v" + version.toUtf8() + "\n");
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0755), 0);
}

RuntimeRelease nodeRelease(const QString &version)
{
    return RuntimeRelease{RuntimeFamily::node, version, {}, u'v' + version};
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class RuntimeInstallTest : public testing::Test
{
protected:
    RuntimeInstallTest()
    {
        m_context = test::isolatedRuntimeContext(m_folder.path());
        m_context.downloads.nodeDistribution = m_origin.origin(nodeHost);
        m_context.downloads.session = m_origin.sessionConfiguration();
    }

    /// Publishes a release of `version` with its node, an npm link and its checksum list.
    /// Returns the archive bytes.
    QByteArray publishNode(const QString &version)
    {
        const QString top =
            QStringLiteral("node-v%1-%2").arg(version, RuntimeDownloadSources::nodePlatform());
        const QString tree = m_folder.filePath(QStringLiteral("trees/") + version);
        QDir().mkpath(tree + u'/' + top + QStringLiteral("/lib/node_modules/npm/bin"));
        writeNode(tree + u'/' + top + QStringLiteral("/bin/node"), version);
        QFile cli(tree + u'/' + top + QStringLiteral("/lib/node_modules/npm/bin/npm-cli.js"));
        EXPECT_TRUE(cli.open(QIODevice::WriteOnly));
        cli.write("#!/usr/bin/env node\n");
        cli.close();
        EXPECT_TRUE(QFile::link(QStringLiteral("../lib/node_modules/npm/bin/npm-cli.js"),
                                tree + u'/' + top + QStringLiteral("/bin/npm")));
        const QByteArray bytes = packed(tree, top, version);
        publishRelease(version, bytes, Sha256::hexDigest(bytes));
        return bytes;
    }

    /// The tree packed with bsdtar. Debian's node is about 100 MB, so its archive is made once.
    QByteArray packed(const QString &tree, const QString &top, const QString &version)
    {
        static std::map<QString, QByteArray> archives;
        const auto cached = archives.find(version);
        if (cached != archives.end()) {
            return cached->second;
        }
        const QString archive = m_folder.filePath(version + QStringLiteral(".tar.gz"));
        QProcess tar;
        tar.start(QStringLiteral("/usr/bin/bsdtar"),
                  {QStringLiteral("-czf"), archive, QStringLiteral("-C"), tree, top});
        EXPECT_TRUE(tar.waitForFinished(120'000) && tar.exitCode() == 0)
            << tar.readAllStandardError().toStdString();
        QFile file(archive);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        if (version == systemNodeVersion()) {
            archives[version] = bytes;
        }
        return bytes;
    }

    void publishRelease(const QString &version, const QByteArray &archive, const QString &digest)
    {
        const QString name = RuntimeDownloadSources::nodeArchiveName(version);
        const QString folder = QStringLiteral("dist/v") + version + u'/';
        m_origin.publish(folder + name, archive);
        m_origin.publish(folder + QStringLiteral("SHASUMS256.txt"),
                         (QStringLiteral("0000000000000000000000000000000000000000000000000000000000000000  "
                                         "node-v%1-darwin-arm64.tar.gz\n%2  %3\n")
                              .arg(version, digest, name))
                             .toUtf8());
    }

    QString nodeFolder() const { return m_context.root.runtimeFamily(QStringLiteral("node")); }
    QString archivePath(const QString &version) const
    {
        return QStringLiteral("/dist/v") + version + u'/' + RuntimeDownloadSources::nodeArchiveName(version);
    }

    QTemporaryDir m_folder;
    QTemporaryDir m_served;
    LoopbackPackageOrigin m_origin{m_served.path(), {nodeHost}};
    RuntimeContext m_context{.root = DataRoot(QString())};
};

TEST_F(RuntimeInstallTest, InstallsARunningNodeMakesItTheDefaultAndRefusesToRemoveIt)
{
    const QString version = systemNodeVersion();
    publishNode(version);
    QDir().mkpath(nodeFolder() + QStringLiteral("/.download-0AB1C2D3-LEFT-OVER"));
    RuntimeManager manager(m_context);
    QStringList operations;
    QObject::connect(&manager, &RuntimeManager::changed, [&] {
        if (!manager.operation().isEmpty() &&
            (operations.isEmpty() || operations.last() != manager.operation())) {
            operations << manager.operation();
        }
    });
    test::awaitWithin(manager.install(nodeRelease(version)));

    EXPECT_FALSE(manager.lastInstallWasCancelled());
    ASSERT_FALSE(manager.lastError()) << manager.lastError()->toStdString();
    EXPECT_FALSE(manager.isBusy());
    EXPECT_TRUE(manager.operation().isEmpty());
    EXPECT_EQ(operations.value(0), QStringLiteral("Installing Node.js %1…").arg(version));
    const QString node = nodeFolder() + QStringLiteral("/v") + version + QStringLiteral("/bin/node");
    EXPECT_EQ(run(node, {QStringLiteral("--version")}), u'v' + version);
    EXPECT_EQ(entries(nodeFolder()), QStringList{u'v' + version}) << "the staging folders are gone";
    EXPECT_TRUE(QFileInfo(QFileInfo(node).absolutePath() + QStringLiteral("/npm")).isSymLink());
    const std::optional<RuntimeInstallation> installed = manager.defaultInstallation(RuntimeFamily::node);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->isDefault && installed->isManaged());
    EXPECT_EQ(installed->version, version);

    EXPECT_EQ(test::awaitOutcome(manager.uninstall(*installed)),
              "Choose another default version before removing this runtime.");
    EXPECT_TRUE(QFileInfo::exists(node));
}

TEST_F(RuntimeInstallTest, ReportsARefreshProblemAfterTheInstallWithoutUndoingIt)
{
    const QString version = QStringLiteral("21.0.0");
    publishNode(version);
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refresh());
    ASSERT_TRUE(manager.defaultInstallation(RuntimeFamily::node)) << "Debian's Node.js is the default";
    const QString previousDefault = manager.defaultInstallation(RuntimeFamily::node)->executablePath;
    // From now on the inventory cannot be written.
    const QString inventory = m_context.root.runtimeInventory();
    ASSERT_TRUE(QFile::remove(inventory));
    ASSERT_TRUE(QDir().mkpath(inventory + QStringLiteral("/blocked")));

    test::awaitWithin(manager.install(nodeRelease(version)));
    EXPECT_FALSE(manager.lastInstallWasCancelled());
    QString saveError;
    try {
        manager.saveInventory();
    } catch (const std::exception &error) {
        saveError = describeError(error);
    }
    ASSERT_FALSE(saveError.isEmpty());
    EXPECT_EQ(manager.lastError().value_or(QString()), saveError) << "the refresh's problem is reported";
    const auto installed = std::find_if(
        manager.installations().begin(), manager.installations().end(),
        [&](const RuntimeInstallation &entry) { return entry.isManaged() && entry.version == version; });
    EXPECT_NE(installed, manager.installations().end()) << "the installed runtime stays listed";
    EXPECT_TRUE(
        QFileInfo::exists(nodeFolder() + QStringLiteral("/v") + version + QStringLiteral("/bin/node")));
    EXPECT_EQ(manager.defaultInstallation(RuntimeFamily::node)->executablePath, previousDefault);
}

TEST_F(RuntimeInstallTest, RefusesAChangedArchiveAMissingChecksumAndAServerError)
{
    const QString version = QStringLiteral("21.7.3");
    QByteArray archive = publishNode(version);
    const QString digest = Sha256::hexDigest(archive);
    archive[archive.size() / 2] = char(archive[archive.size() / 2] ^ 0x20);
    const QByteArray notTar("#!/bin/sh\necho not an archive\n");

    struct Case
    {
        const char *label;
        QByteArray served;
        QString listed;
        bool listMissing;
        QString message;
        int archiveRequests;
    };
    const Case cases[] = {
        {"changed byte", archive, digest, false,
         "Node.js checksum verification failed. The download was discarded.", 1},
        {"63-character digest", archive, digest.left(63), false,
         "No official checksum was available for this computer’s Node.js download.", 0},
        {"no checksum list", archive, digest, true, "The download server returned an error.", 0},
        {"listed but no gzip tar", notTar, Sha256::hexDigest(notTar), false,
         "The Node.js archive is not a gzip-compressed tar archive.", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_origin.clearFaults();
        publishRelease(version, c.served, c.listed);
        if (c.listMissing) {
            m_origin.setFault(QStringLiteral("/dist/v") + version + QStringLiteral("/SHASUMS256.txt"),
                              {.failureCount = 1, .failureStatus = 404});
        }
        const int before = m_origin.requestCount(archivePath(version), nodeHost);
        RuntimeManager manager(m_context);
        test::awaitWithin(manager.install(nodeRelease(version)));
        EXPECT_FALSE(manager.lastInstallWasCancelled());
        EXPECT_EQ(manager.lastError().value_or(QString()), c.message);
        EXPECT_EQ(m_origin.requestCount(archivePath(version), nodeHost) - before, c.archiveRequests);
        EXPECT_TRUE(entries(nodeFolder()).isEmpty()) << entries(nodeFolder()).join(u' ').toStdString();
        EXPECT_TRUE(manager.installations().empty());
    }
}

TEST_F(RuntimeInstallTest, AcceptsOnlyTheSameWorkingReleaseAlreadyAtTheDestination)
{
    const QString version = systemNodeVersion();
    publishNode(version);
    const QString destination = nodeFolder() + QStringLiteral("/v") + version;
    QDir().mkpath(nodeFolder());
    QFile stray(destination);
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    {
        RuntimeManager manager(m_context);
        test::awaitWithin(manager.install(nodeRelease(version)));
        EXPECT_EQ(
            manager.lastError().value_or(QString()),
            QStringLiteral("Something that is not a working Node.js %1 is already in its place in KIV’s "
                           "runtimes folder. Remove it, then install again.")
                .arg(version));
        EXPECT_TRUE(QFileInfo(destination).isFile()) << "what was there is left alone";
    }
    // A complete folder of that very release, put there by an earlier install, is accepted as it is.
    QFile::remove(destination);
    writeNode(destination + QStringLiteral("/bin/node"), version);
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.install(nodeRelease(version)));
    EXPECT_FALSE(manager.lastError()) << manager.lastError()->toStdString();
    EXPECT_EQ(entries(destination), QStringList{QStringLiteral("bin")}) << "nothing was unpacked over it";
    EXPECT_EQ(entries(nodeFolder()), QStringList{u'v' + version});
}

TEST_F(RuntimeInstallTest, QueuedInstallsRunInOrderAndACancelledOneLeavesNothing)
{
    const QStringList versions{QStringLiteral("20.1.0"), QStringLiteral("21.1.0"), QStringLiteral("22.1.0")};
    for (const QString &version : versions) {
        publishNode(version);
    }
    // The second release's archive stalls mid-way, so it can be cancelled while downloading.
    m_origin.setFault(archivePath(versions[1]), {.stallAfter = 4096});
    RuntimeManager manager(m_context);
    RuntimeInstallQueue queue([&manager] { return !manager.isBusy(); },
                              [&manager] { return manager.operation(); });
    QStringList started;
    const RuntimeInstallQueue::Operation operation =
        [&manager, &started](RuntimeRelease release, CancellationToken cancel) -> QCoro::Task<> {
        started << release.version;
        co_await manager.install(release, false, cancel);
        if (manager.lastInstallWasCancelled()) {
            throw CancellationError();
        }
        if (manager.lastError()) {
            throw KIVError(*manager.lastError());
        }
    };
    for (const QString &version : versions) {
        ASSERT_TRUE(queue.enqueue(nodeRelease(version), operation));
    }
    ASSERT_TRUE(waitUntil([&] { return m_origin.requestCount(archivePath(versions[1]), nodeHost) == 1; },
                          std::chrono::seconds(60)));
    EXPECT_EQ(queue.status(nodeRelease(versions[0]))->kind, RuntimeInstallQueue::Status::Kind::completed);
    EXPECT_EQ(queue.position(nodeRelease(versions[2])), 1);
    queue.cancel(nodeRelease(versions[1]));
    ASSERT_TRUE(waitUntil([&] { return !queue.isBusy(); }, std::chrono::seconds(60)));

    EXPECT_EQ(started, versions);
    using Kind = RuntimeInstallQueue::Status::Kind;
    EXPECT_EQ(queue.status(nodeRelease(versions[1]))->kind, Kind::cancelled);
    EXPECT_EQ(queue.status(nodeRelease(versions[2]))->kind, Kind::completed);
    EXPECT_EQ(entries(nodeFolder()), (QStringList{QStringLiteral("v20.1.0"), QStringLiteral("v22.1.0")}));
    EXPECT_TRUE(manager.managedInstallations(RuntimeFamily::node).size() == 2);
}

TEST_F(RuntimeInstallTest, RemovesOnlyManagedNonDefaultRuntimesInTheirFamilyFolder)
{
    const QString family = nodeFolder();
    for (const QString &version : {QStringLiteral("20.1.0"), QStringLiteral("22.1.0")}) {
        writeNode(family + QStringLiteral("/v") + version + QStringLiteral("/bin/node"), version);
    }
    writeNode(family + QStringLiteral("/x/v21.0.0/bin/node"), QStringLiteral("21.0.0"));
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refresh());
    ASSERT_EQ(manager.managedInstallations(RuntimeFamily::node).size(), 2U);
    const RuntimeInstallation kept = *manager.defaultInstallation(RuntimeFamily::node);
    RuntimeInstallation other;
    for (const RuntimeInstallation &installation : manager.managedInstallations(RuntimeFamily::node)) {
        if (installation.executablePath != kept.executablePath) {
            other = installation;
        }
    }
    ASSERT_FALSE(other.executablePath.isEmpty());

    struct Case
    {
        const char *label;
        RuntimeInstallation installation;
        QString outcome;
    };
    const Case refused[] = {
        {"system",
         {RuntimeFamily::node, "18.19.0", "/usr/bin/node", "System", false},
         "Homebrew and system runtimes are managed by their original installer. KIV only removes its own "
         "downloads."},
        {"default", kept, "Choose another default version before removing this runtime."},
        {"nested",
         {RuntimeFamily::node, "21.0.0", family + "/x/v21.0.0/bin/node", "KIV", false},
         "The runtime is outside KIV’s managed directory."},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::awaitOutcome(manager.uninstall(c.installation)), c.outcome);
    }
    EXPECT_EQ(test::awaitOutcome(manager.uninstall(other)), "ok");
    EXPECT_FALSE(QFileInfo::exists(parentPath(parentPath(other.executablePath))));
    EXPECT_TRUE(QFileInfo::exists(kept.executablePath));
    EXPECT_EQ(manager.managedInstallations(RuntimeFamily::node).size(), 1U) << "the list was refreshed";
}

} // namespace
} // namespace kiv
