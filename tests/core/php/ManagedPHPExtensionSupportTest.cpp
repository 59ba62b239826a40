#include "core/php/ManagedPHPExtensionSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/PHPFPMPool.h"
#include "core/software/RuntimeInstallation.h"
#include "fixtures/PHPPackageTrees.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace ManagedPHPExtensionSupport;
using namespace ManagedPHPKit;
namespace Packages = test::PHPPackageFixture;

const QString invalidFolder = QStringLiteral("Invalid PHP extension cache folder.");
const QString invalidContents = QStringLiteral("Invalid PHP extension cache contents.");
const QString tooLarge = QStringLiteral("The PHP extension cache exceeds its size limit.");

using test::outcome;

TEST(ManagedPHPExtensionReceipt, RoundTripsAndLeavesOutWhatIsAbsent)
{
    Receipt receipt{
        .recipe = 4,
        .version = QStringLiteral("8.4.1"),
        .architecture = QStringLiteral("x86_64"),
        .builtAt = QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.250Z"), Qt::ISODateWithMs),
        .files = {{QStringLiteral("bin/php"), QString(64, u'a')}},
        .signedManifest = QByteArray("{\"payload\":\"/+8=\"}"),
        .packageID = QStringLiteral("php-8.4.1-x86_64"),
    };
    EXPECT_EQ(decodeReceipt(encode(receipt)), receipt);
    const nlohmann::json json = nlohmann::json::parse(encode(receipt).toStdString());
    EXPECT_DOUBLE_EQ(json.at("builtAt").get<double>(), 789'015'845.25);

    Receipt bare = receipt;
    bare.signedManifest.reset();
    bare.packageID.reset();
    const QByteArray bytes = encode(bare);
    EXPECT_FALSE(bytes.contains("signedManifest"));
    EXPECT_FALSE(bytes.contains("packageID"));
    EXPECT_EQ(decodeReceipt(bytes), bare);

    nlohmann::json missing = nlohmann::json::parse(bytes.toStdString());
    missing.erase("files");
    EXPECT_EQ(outcome([&] { (void)decodeReceipt(QByteArray::fromStdString(missing.dump())); }),
              QStringLiteral("json error"));
}

class KitDigestWalk : public testing::Test
{
protected:
    QString path(const QString &relative) const { return m_folder.filePath(relative); }
    QString walking() const
    {
        return outcome([this] { (void)fileDigests(m_folder.path()); });
    }
    QTemporaryDir m_folder;
};

TEST_F(KitDigestWalk, DigestsEveryFileButTheTopLevelReceipt)
{
    EXPECT_TRUE(fileDigests(m_folder.path()).empty());
    test::writeFile(path(QStringLiteral("receipt.json")), "{}");
    test::writeFile(path(QStringLiteral("bin/php")), "php");
    test::writeFile(path(QStringLiteral("modules/receipt.json")), "nested");
    test::writeFile(path(QStringLiteral(".DS_Store")), "hidden");
    QDir(m_folder.path()).mkpath(QStringLiteral("empty/folder"));

    const FileInventory::Digests expected{
        {QStringLiteral(".DS_Store"), Sha256::hexDigest("hidden")},
        {QStringLiteral("bin/php"), Sha256::hexDigest("php")},
        {QStringLiteral("modules/receipt.json"), Sha256::hexDigest("nested")},
    };
    EXPECT_EQ(fileDigests(m_folder.path()), expected);
}

TEST_F(KitDigestWalk, KeepsToItsLimits)
{
    struct Case
    {
        const char *label;
        std::function<void(const QString &root)> prepare;
        QString expected;
    };
    const auto deepFolder = [](const QString &root, int levels) {
        QString folder = root;
        for (int level = 0; level < levels; ++level) {
            folder += QStringLiteral("/d");
        }
        QDir().mkpath(folder);
        test::writeFile(folder + QStringLiteral("/file"), "x");
    };
    const auto files = [](const QString &root, int count) {
        for (int index = 0; index < count; ++index) {
            test::writeFile(root + QStringLiteral("/f%1").arg(index), {});
        }
    };
    const Case cases[] = {
        {"11 levels", [&](const QString &root) { deepFolder(root, 11); }, QStringLiteral("ok")},
        {"12 levels", [&](const QString &root) { deepFolder(root, 12); }, invalidFolder},
        {"4,096 entries", [&](const QString &root) { files(root, 4'096); }, QStringLiteral("ok")},
        {"4,097 entries", [&](const QString &root) { files(root, 4'097); }, invalidContents},
        {"link to a file",
         [](const QString &root) {
             QFile::link(QStringLiteral("/etc/hostname"), root + QStringLiteral("/l"));
         },
         invalidContents},
        {"link to a folder",
         [](const QString &root) { QFile::link(QStringLiteral("/etc"), root + QStringLiteral("/l")); },
         invalidContents},
        {"named pipe",
         [](const QString &root) {
             mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600);
         },
         tooLarge},
        {"over 400,000,000 bytes",
         [](const QString &root) {
             // Sparse: refused from its size before a byte is read.
             QFile file(root + QStringLiteral("/big"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize(400'000'001));
         },
         tooLarge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        c.prepare(folder.path());
        EXPECT_EQ(outcome([&] { (void)fileDigests(folder.path()); }), c.expected);
    }

    QFile::link(m_folder.path(), path(QStringLiteral("../kit-link-%1").arg(getpid())));
    const QString link = path(QStringLiteral("../kit-link-%1").arg(getpid()));
    EXPECT_EQ(outcome([&] { (void)fileDigests(link); }), invalidFolder);
    QFile::remove(link);
    EXPECT_EQ(outcome([&] { (void)fileDigests(path(QStringLiteral("missing"))); }),
              QStringLiteral("system error"));
}

class PHPFPMTestStart : public testing::Test
{
protected:
    PHPFPMTestStart() { QDir().mkpath(m_longTemporary); }

    QString starting(const QString &fpm, const std::map<QString, QString> &modules,
                     const QString &version = Packages::debianPHPVersion()) const
    {
        return outcome([&] { syncWait(verifyFPM(fpm, version, modules, {}, CancellationToken())); });
    }

    /// A PHP-FPM that first records the configuration it was given (the path, then a copy of the
    /// text) in `record` and then runs the shell command `then`.
    QString recording(const QByteArray &then, const QString &record) const
    {
        const QString script = m_temporary.filePath(QStringLiteral("recording-fpm"));
        const QByteArray quoted = "'" + record.toUtf8() + "'";
        test::writeFile(script,
                        "#!/bin/sh\nprintf '%s\\n' \"$4\" > " + quoted + "\ncat \"$4\" >> " + quoted + "\n" +
                            then + "\n",
                        0755);
        return script;
    }

    /// The configuration path a recording PHP-FPM was given.
    static QString recordedConfiguration(const QString &record)
    {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()).trimmed() : QString();
    }

    QTemporaryDir m_temporary;
    // Far longer than a Unix socket path leaves room for: the test start keeps its socket out of it.
    const QString m_longTemporary = m_temporary.filePath(
        QStringLiteral("a-temporary-folder-whose-name-alone-nearly-fills-a-socket-path"));
    test::ScopedEnvironmentVariable m_temporaryFolder{"TMPDIR", m_longTemporary};
};

TEST_F(PHPFPMTestStart, StartsDebiansPHPFPMWithEveryModuleLoaded)
{
    const QString record = m_temporary.filePath(QStringLiteral("record"));
    EXPECT_EQ(starting(recording("exec " + Packages::debianFPMProgram.toUtf8() + " \"$@\"", record),
                       Packages::moduleFiles()),
              QStringLiteral("ok"));

    // A short private folder of its own under /tmp, gone afterwards, holding the site pool's text.
    const QString configuration = recordedConfiguration(record);
    const QString folder = QFileInfo(configuration).path();
    EXPECT_TRUE(folder.startsWith(QStringLiteral("/tmp/kiv-php-check-"))) << folder.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    recorded.readLine();
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()),
              PHPFPMConfiguration::pool(folder + QStringLiteral("/fpm.sock"),
                                        folder + QStringLiteral("/fpm.pid"), 2, false));
}

TEST_F(PHPFPMTestStart, RefusesAnotherModuleSetBeforeStartingAnything)
{
    std::map<QString, QString> missing = Packages::moduleFiles();
    missing.erase(QStringLiteral("spx"));
    std::map<QString, QString> extra = Packages::moduleFiles();
    extra.emplace(QStringLiteral("redis"), QStringLiteral("/nowhere/redis.so"));
    const QString incomplete = QStringLiteral("The extension bundle is incomplete.");
    EXPECT_EQ(starting(Packages::debianFPMProgram, missing), incomplete);
    EXPECT_EQ(starting(Packages::debianFPMProgram, extra), incomplete);
}

TEST_F(PHPFPMTestStart, FailsWhenNoSocketAppearsAndStopsWhenCancelled)
{
    // Runs like a server but never opens the pool's socket.
    const QString started = m_temporary.filePath(QStringLiteral("silent-fpm-started"));
    const QString silent = recording("exec sleep 30", started);

    EXPECT_EQ(starting(QStringLiteral("/bin/false"), Packages::moduleFiles()),
              QStringLiteral("PHP-FPM could not start with the downloaded extensions. The current PHP "
                             "engine is unchanged."));

    // Cancelled while it waits for the socket of a server that did start.
    CancellationToken cancel;
    const test::TriggerWhen cancelOnceStarted([started] { return QFile::exists(started); },
                                              [cancel] { cancel.cancel(); });
    EXPECT_EQ(test::awaitOutcome(
                  verifyFPM(silent, Packages::debianPHPVersion(), Packages::moduleFiles(), {}, cancel)),
              QStringLiteral("cancelled"));
    EXPECT_TRUE(cancelOnceStarted.fired());
    const QString folder = QFileInfo(recordedConfiguration(started)).path();
    EXPECT_TRUE(folder.startsWith(QStringLiteral("/tmp/kiv-php-check-"))) << folder.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// The quiet form gives the folder exactly where the refusing one does, also for the paths it turns
// down before asking the refusing one.
TEST(ManagedPHPRuntimeFolder, AnswersWhereOwnedDirectoryDoesAndNothingWhereItRefuses)
{
    using namespace Qt::StringLiterals;
    QTemporaryDir home;
    const DataRoot root(home.path());
    const auto install = [&](const QString &version, bool withFPM) {
        const QString bin =
            root.runtimeFamily(QStringLiteral("php")) + u'/' + version + QStringLiteral("/bin");
        EXPECT_TRUE(QDir().mkpath(bin));
        for (const QString &program : withFPM ? QStringList{u"php"_s, u"php-fpm"_s} : QStringList{u"php"_s}) {
            QFile file(bin + u'/' + program);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        return bin + QStringLiteral("/php");
    };
    const QString complete = install(u"8.3.4"_s, true);
    const QString incomplete = install(u"8.2.1"_s, false);
    const QString tooOld = install(u"8.1.9"_s, true);
    const QString link = home.filePath(u"php-link"_s);
    ASSERT_TRUE(QFile::link(complete, link));
    const QString folder = QFileInfo(complete).path().chopped(4);
    const struct
    {
        QString version;
        QString executable;
        QString source;
        std::optional<QString> folder;
    } cases[] = {
        {u"8.3.4"_s, complete, u"KIV"_s, folder},
        {u"8.3.4"_s, complete, u"Homebrew"_s, std::nullopt},
        {u"8.3.4"_s, u"/usr/bin/php"_s, u"KIV"_s, std::nullopt},
        {u"8.3.4"_s, link, u"KIV"_s, std::nullopt},
        {u"8.3.4"_s, complete + u"/../../../8.3.4/bin/php"_s, u"KIV"_s, folder},
        {u"8.2.1"_s, incomplete, u"KIV"_s, std::nullopt},
        {u"8.1.9"_s, tooOld, u"KIV"_s, std::nullopt},
        {u"8.2.1"_s, complete, u"KIV"_s, std::nullopt},
    };
    for (const auto &each : cases) {
        const RuntimeInstallation runtime{.family = RuntimeFamily::php,
                                          .version = each.version,
                                          .executablePath = each.executable,
                                          .source = each.source};
        SCOPED_TRACE(each.executable.toStdString());
        EXPECT_EQ(managedDirectory(runtime, root), each.folder);
        if (each.folder) {
            EXPECT_EQ(ownedDirectory(runtime, root), *each.folder);
        } else {
            EXPECT_THROW((void)ownedDirectory(runtime, root), std::exception);
        }
    }
}

} // namespace
} // namespace kiv
