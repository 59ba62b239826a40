// Discovery over fake machines: folders of small scripts that print what a runtime prints, in a
// temporary data root, with the search places of the context pointed into the test's folder.
#include "core/runtimes/RuntimeDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"

namespace kiv {
namespace {

using RuntimeDiscovery::Candidate;

void writeProgram(const QString &path, const QByteArray &body)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0755), 0);
}

void link(const QString &target, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

QStringList describe(const std::vector<Candidate> &candidates)
{
    QStringList lines;
    for (const Candidate &candidate : candidates) {
        lines << rawValue(candidate.family) + u' ' + candidate.source + u' ' + candidate.path;
    }
    return lines;
}

QStringList describe(const std::vector<RuntimeInstallation> &installations)
{
    QStringList lines;
    for (const RuntimeInstallation &installation : installations) {
        lines << installation.version + u' ' + installation.source + u' ' + installation.executablePath +
                     (installation.isDefault ? QStringLiteral(" default") : QString());
    }
    return lines;
}

/// Prints "1.0.<n>" for the program named n, later programs finishing sooner, and counts how many
/// run at once.
QCoro::Task<ProcessResult> countedVersionReport(ProcessRunner::Request request, std::shared_ptr<int> inFlight,
                                                std::shared_ptr<int> most)
{
    ++*inFlight;
    *most = std::max(*most, *inFlight);
    const QString name = QFileInfo(request.executable).fileName();
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(40 - name.toInt());
    co_await timer;
    --*inFlight;
    co_return ProcessResult{0, QStringLiteral("1.0.") + name, {}};
}

QCoro::Task<QString> failingPreparation(QString executable, std::shared_ptr<QStringList> prepared)
{
    prepared->append(executable);
    throw KIVError(QStringLiteral("The profile folder is not private."));
    co_return QString();
}

class RuntimeDiscoveryTest : public testing::Test
{
protected:
    RuntimeDiscoveryTest()
    {
        m_context.home = path("home");
        m_context.homebrewPrefixes = {path("brew")};
        m_context.versionedPHPFolders = {path("usr")};
        m_context.bunFolders = {};
        m_context.environment = {{QStringLiteral("PATH"), path("path")}};
        QDir().mkpath(path("path"));
    }

    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    QString root(const QString &relative) const { return m_context.root.file(relative); }

    RuntimeDiscovery::Result discover(const std::vector<Candidate> &candidates, int concurrency = 4,
                                      bool prepare = true)
    {
        return syncWait(RuntimeDiscovery::discover(candidates, m_context, concurrency, prepare, {}));
    }

    QTemporaryDir m_folder;
    RuntimeContext m_context{.root = DataRoot(m_folder.filePath(QStringLiteral("data")))};
};

TEST_F(RuntimeDiscoveryTest, ListsFormulaManagedAndSystemProgramsPerFamily)
{
    for (const char *formula : {"php", "php@8.3", "phpmyadmin", "node"}) {
        writeProgram(path("brew/opt/%1/bin/%2").arg(formula, QString(formula).section(u'@', 0, 0)), "exit 1");
    }
    writeProgram(root("runtimes/php/8.4.1/bin/php"), "echo 8.4.1");
    writeProgram(root("runtimes/php/.staging/bin/php"), "echo 8.4.2");
    writeProgram(root("runtimes/php/notes"), "");
    writeProgram(path("path/php"), "echo 8.1.0");
    writeProgram(path("usr/php8.2"), "echo 8.2.29");
    writeProgram(path("usr/php8.10"), "echo 8.10.0");
    writeProgram(path("usr/php-config8.2"), "");

    QStringList listed = describe(RuntimeDiscovery::candidates(m_context));
    // Folders list in the file system's order: sort the formula and managed runs of each family.
    for (qsizetype start = 0; start < listed.size();) {
        qsizetype end = start;
        while (end < listed.size() && listed[end].section(u' ', 0, 1) == listed[start].section(u' ', 0, 1)) {
            ++end;
        }
        if (!listed[start].contains(QStringLiteral(" System "))) {
            std::sort(listed.begin() + start, listed.begin() + end);
        }
        start = end;
    }
    EXPECT_EQ(listed, QStringList({
                          "php Homebrew " + path("brew/opt/php/bin/php"),
                          "php Homebrew " + path("brew/opt/php@8.3/bin/php"),
                          "php KIV " + root("runtimes/php/8.4.1/bin/php"),
                          "php KIV " + root("runtimes/php/notes/bin/php"),
                          // The fixed system folders come before PATH, as in a login shell.
                          "php System /usr/bin/php",
                          "php System " + path("usr/php8.10"),
                          "php System " + path("usr/php8.2"),
                          "node Homebrew " + path("brew/opt/node/bin/node"),
                          "node System /usr/bin/node",
                      }))
        << listed.join(u'\n').toStdString();
}

TEST_F(RuntimeDiscoveryTest, RunsEachProgramOnceAndKeepsOnlyThoseThatPrintAVersion)
{
    writeProgram(path("brew/opt/php/bin/php"), "echo ' 8.3.7 '");
    link(path("brew/opt/php/bin/php"), path("path/php"));
    writeProgram(path("node/node"), "echo v22.3.0");
    writeProgram(path("bad/empty"), "true");
    writeProgram(path("bad/text"), "echo hello");
    writeProgram(path("bad/status"), "echo 1.2.3; exit 1");
    writeProgram(path("bad/short"), "echo 8.4");
    link(path("node/node"), root("bin/node"));
    writeProgram(root("shims/php"), "echo 9.9.9");

    const std::vector<Candidate> candidates{
        {RuntimeFamily::php, path("bad/empty"), "System"},
        {RuntimeFamily::php, path("brew/opt/php/bin/php"), "Homebrew"},
        {RuntimeFamily::php, path("path/php"), "System"},
        {RuntimeFamily::php, root("shims/php"), "System"},
        {RuntimeFamily::node, path("bad/text"), "System"},
        {RuntimeFamily::node, root("bin/node"), "System"},
        {RuntimeFamily::node, path("bad/status"), "System"},
        {RuntimeFamily::node, path("bad/short"), "System"},
    };
    const RuntimeDiscovery::Result result = discover(candidates, 2);
    EXPECT_EQ(describe(result.installations),
              QStringList({"8.3.7 Homebrew " + path("brew/opt/php/bin/php"),
                           // KIV's own launcher is recorded as the program it points at.
                           "22.3.0 System " + path("node/node")}));
    EXPECT_TRUE(result.configurationErrors.isEmpty());
    EXPECT_TRUE(result.verifiedBunPackages.empty());
}

TEST_F(RuntimeDiscoveryTest, FindsExternalBunOnceAndNeverInsideTheDataRoot)
{
    writeProgram(path("home/.bun/bin/bun"), "echo 1.2.3");
    writeProgram(root("bin/bun"), "echo 1.0.0");
    writeProgram(path("installed/bin/bun"), "echo 1.1.0");
    m_context.environment = {
        {QStringLiteral("BUN_INSTALL"), QStringLiteral("installed")},
        {QStringLiteral("PATH"), path("home/.bun/bin") + u':' + root("bin") + u':' +
                                     path("home/.bun/../.bun/bin") + QStringLiteral(":relative:") +
                                     path("installed/bin")},
    };
    EXPECT_EQ(describe(RuntimeDiscovery::externalBunCandidates(m_context)),
              QStringList({"bun System " + QFileInfo(path("home/.bun/bin/bun")).canonicalFilePath(),
                           "bun System " + QFileInfo(path("installed/bin/bun")).canonicalFilePath()}));

    m_context.environment[QStringLiteral("BUN_INSTALL")] = path("installed");
    EXPECT_EQ(describe(RuntimeDiscovery::externalBunCandidates(m_context)).first(),
              "bun System " + QFileInfo(path("installed/bin/bun")).canonicalFilePath());
}

TEST_F(RuntimeDiscoveryTest, ProbesABoundedNumberAtOnceAndReturnsCandidateOrder)
{
    auto inFlight = std::make_shared<int>(0);
    auto most = std::make_shared<int>(0);
    m_context.runProgram = [inFlight, most](ProcessRunner::Request request, CancellationToken) {
        return countedVersionReport(std::move(request), inFlight, most);
    };
    std::vector<Candidate> candidates;
    for (int index = 0; index < 20; ++index) {
        writeProgram(path("many/%1").arg(index), "");
        candidates.push_back({RuntimeFamily::node, path("many/%1").arg(index), "System"});
    }
    struct Case
    {
        int concurrency;
        int expected;
    };
    for (const Case c : {Case{0, 1}, Case{3, 3}, Case{100, 8}}) {
        *most = 0;
        const RuntimeDiscovery::Result result = discover(candidates, c.concurrency);
        EXPECT_EQ(*most, c.expected) << c.concurrency;
        ASSERT_EQ(result.installations.size(), 20U);
        EXPECT_EQ(result.installations[7].version, "1.0.7");
    }
}

TEST_F(RuntimeDiscoveryTest, KeepsAPHPWhoseProfileCannotBePrepared)
{
    writeProgram(path("php/php"), "echo 8.2.29");
    auto prepared = std::make_shared<QStringList>();
    m_context.prepareConfiguration = [prepared](QString executable, QString, CancellationToken) {
        return failingPreparation(std::move(executable), prepared);
    };
    const std::vector<Candidate> candidates{{RuntimeFamily::php, path("php/php"), "System"}};

    RuntimeDiscovery::Result result = discover(candidates);
    EXPECT_EQ(result.installations.size(), 1U);
    EXPECT_EQ(
        result.configurationErrors,
        QStringList(
            "Could not prepare PHP 8.2.29's private configuration: The profile folder is not private."));
    EXPECT_EQ(*prepared, QStringList(path("php/php")));

    result = discover(candidates, 4, false);
    EXPECT_TRUE(result.configurationErrors.isEmpty());
    EXPECT_EQ(prepared->size(), 1);
}

TEST_F(RuntimeDiscoveryTest, RunsAManagedBunOnlyAfterItsReceiptMatched)
{
    writeProgram(root("runtimes/bun/1.2.3/bin/bun"), "echo 1.2.3");
    writeProgram(root("runtimes/bun/1.2.4/bin/bun"), "echo 1.2.4");
    writeProgram(root("runtimes/bun/1.2.5/bin/bun"), "echo 1.2.5");
    auto ran = std::make_shared<QStringList>();
    m_context.checkManagedBun = [](const QString &executable, const QString &) {
        const QString version = QFileInfo(executable).dir().absolutePath().section(u'/', -2, -2);
        if (version == QLatin1StringView("1.2.4")) {
            throw KIVError(QStringLiteral(
                "Bun's installed files differ from the signed receipt. Nothing was executed."));
        }
        // 1.2.5's receipt names another version than the program prints.
        return ManagedRuntimePackages::VerifiedBun{
            QStringLiteral("bun-") + version,
            version == QLatin1StringView("1.2.5") ? QStringLiteral("1.2.6") : version};
    };
    m_context.runProgram = [ran](ProcessRunner::Request request, CancellationToken cancel) {
        ran->append(request.executable);
        EXPECT_EQ(request.environment.at(QStringLiteral("BUN_DISABLE_UPGRADE_CHECK")), "1");
        return ProcessRunner::run(std::move(request), std::move(cancel));
    };
    std::vector<Candidate> candidates = RuntimeDiscovery::candidates(m_context);
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate &first, const Candidate &second) { return first.path < second.path; });

    const RuntimeDiscovery::Result result = discover(candidates);
    EXPECT_EQ(describe(result.installations), QStringList("1.2.3 KIV " + root("runtimes/bun/1.2.3/bin/bun")));
    EXPECT_EQ(result.verifiedBunPackages,
              (std::map<QString, QString>{{root("runtimes/bun/1.2.3/bin/bun"), "bun-1.2.3"}}));
    EXPECT_FALSE(ran->contains(root("runtimes/bun/1.2.4/bin/bun")));
}

TEST_F(RuntimeDiscoveryTest, FindsDebianPHPAndNodeWithTheRealLookup)
{
    m_context.versionedPHPFolders = {QStringLiteral("/usr/bin")};
    m_context.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    const RuntimeDiscovery::Result result = discover(RuntimeDiscovery::candidates(m_context));
    const QStringList found = describe(result.installations);
    ASSERT_FALSE(found.filter(QStringLiteral("System /usr/bin/php")).isEmpty())
        << found.join(u'\n').toStdString();
    EXPECT_TRUE(found.filter(QStringLiteral("/usr/bin/php8.2")).isEmpty())
        << "php and php8.2 are one program";
    EXPECT_FALSE(found.filter(QStringLiteral("System /usr/bin/node")).isEmpty());
    EXPECT_TRUE(found.filter(QStringLiteral("8.2.")).size() == 1);
}

} // namespace
} // namespace kiv
