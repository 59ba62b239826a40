#include "core/php/ManagedPHPExtensionSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/software/RuntimeInstallation.h"
#include "support/EventWait.h"
#include "support/HeldThreadPool.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace ManagedPHPExtensionSupport;
using namespace ManagedPHPKit;
using test::outcome;

const QString version = QStringLiteral("8.3.1");

QByteArray kitFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::uint64_t inodeOf(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

QStringList namesIn(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

/// A managed runtime folder with an engine and notices, and a verified kit for it.
class KitActivation : public testing::Test
{
protected:
    KitActivation()
    {
        test::writeFile(runtimeFile(QStringLiteral("bin/php")), "old php", 0755);
        test::writeFile(runtimeFile(QStringLiteral("bin/php-fpm")), "old fpm", 0755);
        test::writeFile(runtimeFile(QStringLiteral("bin/phpize")), "kept", 0755);
        test::writeFile(runtimeFile(QStringLiteral("licenses/PHP.txt")), "old notice");
        test::writeFile(kitFile(QStringLiteral("bin/php")), "new php", 0755);
        test::writeFile(kitFile(QStringLiteral("bin/php-fpm")), "new fpm", 0755);
        test::writeFile(kitFile(QStringLiteral("licenses/PHP.txt")), "new notice");
        test::writeFile(kitFile(QStringLiteral("licenses/ICU.txt")), "icu notice");
        for (const QString module : {"intl", "sodium", "spx", "xdebug"}) {
            test::writeFile(kitFile(QStringLiteral("modules/") + module + QStringLiteral(".so")),
                            module.toUtf8());
        }
        test::writeFile(kitFile(QStringLiteral("web-ui/index.html")), "spx");
        m_receipt = Receipt{
            .recipe = currentRecipe,
            .version = version,
            .architecture = receiptArchitecture(),
            .builtAt = QDateTime::currentDateTimeUtc(),
            .files = fileDigests(m_kit.path()),
            .packageID = QStringLiteral("php-8.3.1"),
        };
        test::writeFile(kitFile(QStringLiteral("receipt.json")), encode(m_receipt));
    }

    QString runtimeDirectory() const { return m_data.filePath(QStringLiteral("runtimes/php/") + version); }
    QString runtimeFile(const QString &relative) const { return runtimeDirectory() + u'/' + relative; }
    QString kitFile(const QString &relative) const { return m_kit.filePath(relative); }
    RuntimeInstallation runtime() const
    {
        return RuntimeInstallation::make(RuntimeFamily::php, version, runtimeFile(QStringLiteral("bin/php")),
                                         QStringLiteral("KIV"));
    }
    void activateKit() const
    {
        activate(kitFile(QStringLiteral("bin")), kitFile(QStringLiteral("licenses")), m_receipt,
                 runtimeDirectory());
    }

    test::TemporaryDataRoot m_data;
    DataRoot m_root{m_data.path()};
    QTemporaryDir m_kit;
    Receipt m_receipt;
};

TEST_F(KitActivation, SwapsTheEngineInOneStepAndARestoreBringsTheOldOneBack)
{
    const QString engine = runtimeFile(QStringLiteral("bin"));
    const std::uint64_t oldEngine = inodeOf(engine);
    const std::uint64_t oldNotices = inodeOf(runtimeFile(QStringLiteral("licenses")));
    EXPECT_FALSE(isActive(m_receipt, engine));
    const EngineSnapshot before = EngineSnapshot::take(runtime(), m_root);

    activateKit();
    EXPECT_NE(inodeOf(engine), oldEngine);
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/php"))), "new php");
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/phpize"))), "kept");
    struct stat program = {};
    ASSERT_EQ(lstat(QFile::encodeName(runtimeFile(QStringLiteral("bin/php"))).constData(), &program), 0);
    EXPECT_EQ(program.st_mode & 07777, 0755u);
    EXPECT_EQ(decodeReceipt(kitFileBytes(runtimeFile(QStringLiteral("bin/marlo-extensions.json")))),
              m_receipt);
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("licenses/ICU.txt"))), "icu notice");
    EXPECT_TRUE(isActive(m_receipt, engine));
    const QStringList recovery = namesIn(runtimeDirectory(), QStringLiteral(".previous-engine-*"));
    ASSERT_EQ(recovery.size(), 1);
    EXPECT_EQ(inodeOf(runtimeDirectory() + u'/' + recovery[0]), oldEngine);
    EXPECT_EQ(kitFileBytes(runtimeDirectory() + u'/' + recovery[0] + QStringLiteral("/php")), "old php");
    EXPECT_EQ(recoveryEngineFolders(runtimeDirectory()),
              QStringList{runtimeDirectory() + u'/' + recovery[0]});

    const EngineSnapshot after = EngineSnapshot::take(runtime(), m_root);
    before.restore(after);
    EXPECT_EQ(inodeOf(engine), oldEngine);
    EXPECT_EQ(inodeOf(runtimeFile(QStringLiteral("licenses"))), oldNotices);
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/php"))), "old php");
    EXPECT_EQ(EngineSnapshot::take(runtime(), m_root), before);
    // Nothing left to undo: the same earlier snapshot still describes the runtime.
    EXPECT_EQ(outcome([&] { before.restore(EngineSnapshot::take(runtime(), m_root)); }),
              QStringLiteral("ok"));
    EXPECT_EQ(inodeOf(engine), oldEngine);

    if (test::isRoot()) {
        // Notices that belong to another account are nobody's to replace.
        ASSERT_EQ(chown(QFile::encodeName(runtimeFile(QStringLiteral("licenses"))).constData(), 65534, 65534),
                  0);
        EXPECT_EQ(outcome([&] { activateKit(); }),
                  QStringLiteral("The PHP engine or license folder is no longer owned by this account."));
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(KitActivation, CopiesTheEnginesLinksAsLinks)
{
    test::writeFile(runtimeFile(QStringLiteral("share/man/php.1")), "manual");
    const std::pair<const char *, const char *> links[] = {
        {"php8.3", "php"},       // to a file
        {"man", "../share/man"}, // to a folder
        {"dangling", "nowhere"}, // to nothing
    };
    for (const auto &[name, target] : links) {
        ASSERT_EQ(
            symlink(target,
                    QFile::encodeName(runtimeFile(QStringLiteral("bin/") + QLatin1String(name))).constData()),
            0);
    }
    activateKit();
    for (const auto &[name, target] : links) {
        SCOPED_TRACE(name);
        const QString link = runtimeFile(QStringLiteral("bin/") + QLatin1String(name));
        struct stat status = {};
        ASSERT_EQ(lstat(QFile::encodeName(link).constData(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode));
        char text[256] = {};
        ASSERT_GT(readlink(QFile::encodeName(link).constData(), text, sizeof text - 1), 0);
        EXPECT_STREQ(text, target) << "the same link";
    }
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/php8.3"))), "new php"); // follows the new engine

    // What cannot be copied is named in a sentence, and nothing is left staged.
    QFile::remove(runtimeFile(QStringLiteral("bin/marlo-extensions.json")));
    ASSERT_EQ(mkfifo(QFile::encodeName(runtimeFile(QStringLiteral("bin/pipe"))).constData(), 0600), 0);
    const QString failure = outcome([&] { activateKit(); });
    EXPECT_TRUE(
        failure.startsWith(QStringLiteral("KIV could not copy ") + runtimeFile(QStringLiteral("bin"))))
        << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral(" to prepare the new PHP engine: ")))
        << failure.toStdString();
    EXPECT_EQ(namesIn(runtimeDirectory(), QStringLiteral(".previous-engine-*")).size(), 1);
}

TEST_F(KitActivation, KeepsAFixedNumberOfRecoveryEngines)
{
    for (int round = 0; round < keptRecoveryEngines + 2; ++round) {
        // A changed installed receipt makes the kit inactive again.
        QFile::remove(runtimeFile(QStringLiteral("bin/marlo-extensions.json")));
        activateKit();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // distinct change times
    }
    EXPECT_EQ(namesIn(runtimeDirectory(), QStringLiteral(".previous-engine-*")).size(), keptRecoveryEngines);
    EXPECT_EQ(namesIn(runtimeDirectory(), QStringLiteral(".previous-licenses-*")).size(),
              keptRecoveryEngines);
}

TEST_F(KitActivation, RefusesWhatChangedOrDoesNotMatchAndLeavesNoStaging)
{
    Receipt withoutNotices = m_receipt;
    std::erase_if(withoutNotices.files,
                  [](const auto &entry) { return entry.first.startsWith(u"licenses/"); });
    EXPECT_EQ(outcome([&] {
                  activate(kitFile(QStringLiteral("bin")), kitFile(QStringLiteral("licenses")),
                           withoutNotices, runtimeDirectory());
              }),
              QStringLiteral("The PHP licenses differ from the verified package."));
    EXPECT_TRUE(namesIn(runtimeDirectory(), QStringLiteral(".previous-*")).isEmpty());
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/php"))), "old php");

    // A restore refuses once another activation replaced the engine after the later snapshot.
    const EngineSnapshot before = EngineSnapshot::take(runtime(), m_root);
    activateKit();
    const EngineSnapshot after = EngineSnapshot::take(runtime(), m_root);
    QFile::remove(runtimeFile(QStringLiteral("bin/marlo-extensions.json")));
    activateKit();
    EXPECT_EQ(
        outcome([&] { before.restore(after); }),
        QStringLiteral("The PHP engine or licenses changed independently. Its newer files were preserved."));

    // Notices that are a link are nobody's to replace.
    const QString notices = runtimeFile(QStringLiteral("licenses"));
    QDir(notices).removeRecursively();
    ASSERT_EQ(symlink(QFile::encodeName(m_kit.filePath(QStringLiteral("licenses"))).constData(),
                      QFile::encodeName(notices).constData()),
              0);
    EXPECT_EQ(outcome([&] { activateKit(); }),
              QStringLiteral("The PHP engine or license folder is no longer owned by this account."));
}

TEST_F(KitActivation, RestoreRefusesAnotherRuntimeAndAFakeRecoveryFolder)
{
    const RuntimeInstallation outside = RuntimeInstallation::make(
        RuntimeFamily::php, version, QStringLiteral("/usr/bin/php8.2"), QStringLiteral("System"));
    const EngineSnapshot empty = EngineSnapshot::take(outside, m_root);
    EXPECT_EQ(empty, EngineSnapshot{});
    EXPECT_EQ(outcome([&] { empty.restore(EngineSnapshot{}); }), QStringLiteral("ok"));
    const EngineSnapshot before = EngineSnapshot::take(runtime(), m_root);
    EXPECT_EQ(outcome([&] { empty.restore(before); }),
              QStringLiteral("The PHP engine transaction belongs to another runtime."));

    // The true recovery folder replaced by a link to it does not count.
    activateKit();
    const QString recovery = runtimeDirectory() + u'/' + namesIn(runtimeDirectory(), ".previous-engine-*")[0];
    const QString moved = m_kit.filePath(QStringLiteral("moved"));
    ASSERT_TRUE(QDir().rename(recovery, moved));
    ASSERT_EQ(symlink(QFile::encodeName(moved).constData(), QFile::encodeName(recovery).constData()), 0);
    EXPECT_EQ(outcome([&] { before.restore(EngineSnapshot::take(runtime(), m_root)); }),
              QStringLiteral("The previous PHP engine could not be found for recovery."));
}

TEST(KitFolderExchange, MovesWhatExistsAndSwapsBoth)
{
    QTemporaryDir folder;
    const QString first = folder.filePath(QStringLiteral("first"));
    const QString second = folder.filePath(QStringLiteral("second"));
    exchangeDirectories(first, second);
    EXPECT_FALSE(QFileInfo::exists(first) || QFileInfo::exists(second));
    test::writeFile(second + QStringLiteral("/b"), "b");
    exchangeDirectories(first, second);
    EXPECT_TRUE(QFileInfo::exists(first + QStringLiteral("/b")));
    EXPECT_FALSE(QFileInfo::exists(second));
    test::writeFile(second + QStringLiteral("/a"), "a");
    exchangeDirectories(first, second);
    EXPECT_TRUE(QFileInfo::exists(first + QStringLiteral("/a")));
    EXPECT_TRUE(QFileInfo::exists(second + QStringLiteral("/b")));
}

TEST_F(KitActivation, VerifiesAKitAgainstItsReceiptAndRuntime)
{
    const QString failed = QStringLiteral("The PHP extension kit failed verification. Download it again.");
    EXPECT_EQ(verifyReceipt(m_kit.path(), runtime()), m_receipt);
    RuntimeInstallation newer = runtime();
    newer.version = QStringLiteral("8.3.10");
    EXPECT_EQ(outcome([&] { (void)verifyReceipt(m_kit.path(), newer); }), failed);

    struct Case
    {
        const char *label;
        std::function<void(Receipt &)> change;
    };
    const Case cases[] = {
        {"recipe 3", [](Receipt &r) { r.recipe = 3; }},
        {"recipe 5", [](Receipt &r) { r.recipe = 5; }},
        {"another architecture", [](Receipt &r) { r.architecture = QStringLiteral("sparc"); }},
        {"a digest differs", [](Receipt &r) { r.files[QStringLiteral("bin/php")] = QString(64, u'0'); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Receipt changed = m_receipt;
        c.change(changed);
        test::writeFile(kitFile(QStringLiteral("receipt.json")), encode(changed));
        EXPECT_EQ(outcome([&] { (void)verifyReceipt(m_kit.path(), runtime()); }), failed);
    }
    // A hidden file left in the kit is not in its receipt.
    test::writeFile(kitFile(QStringLiteral("receipt.json")), encode(m_receipt));
    test::writeFile(kitFile(QStringLiteral("modules/.DS_Store")), "x");
    EXPECT_EQ(outcome([&] { (void)verifyReceipt(m_kit.path(), runtime()); }), failed);
}

TEST_F(KitActivation, KnowsWhetherTheRuntimeRunsACurrentKit)
{
    const QString installed = runtimeFile(QStringLiteral("bin/marlo-extensions.json"));
    EXPECT_FALSE(hasCurrentRecipe(runtime(), m_root));
    test::writeFile(installed, encode(m_receipt));
    EXPECT_TRUE(hasCurrentRecipe(runtime(), m_root));
    EXPECT_TRUE(hasCurrentRecipe(runtime(), m_root, QStringLiteral("php-8.3.1")));
    EXPECT_FALSE(hasCurrentRecipe(runtime(), m_root, QStringLiteral("php-8.3.1-other")));
    Receipt bare = m_receipt;
    bare.packageID.reset();
    test::writeFile(installed, encode(bare));
    EXPECT_TRUE(hasCurrentRecipe(runtime(), m_root));
    EXPECT_FALSE(hasCurrentRecipe(runtime(), m_root, QStringLiteral("php-8.3.1")));
    bare.recipe = 3;
    test::writeFile(installed, encode(bare));
    EXPECT_FALSE(hasCurrentRecipe(runtime(), m_root));
}

TEST_F(KitActivation, RefusesASecondPreparationOfTheSameRuntime)
{
    // No kit is cached for the local selection: the first preparation fails once it looks for its
    // kit (without reaching any network), but it holds the runtime folder until then. That look
    // runs in the background, and the pool held here keeps it from ending before the second
    // preparation starts, however quickly it would fail.
    ManagedPHPInstaller::Sources sources{
        .configuration = {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")),
                          .publicKey = QByteArray(32, 'k')},
        .localSelection = PrebuiltPHPDownload::LocalSelection{.root = m_root.path(),
                                                              .version = version,
                                                              .packageID = "php-8.3.1"},
    };
    test::HeldThreadPool held;
    QCoro::Task<PreparedPHPExtensions> first = prepare(runtime(), m_root, std::nullopt, sources, {}, {});
    EXPECT_EQ(test::awaitOutcome(prepare(runtime(), m_root, std::nullopt, sources, {}, {})),
              QStringLiteral("Extensions are already being prepared for this PHP version. Wait for that "
                             "installation to finish."));
    held.release();
    EXPECT_NE(test::awaitOutcome(std::move(first)), QStringLiteral("ok"));
    EXPECT_NE(test::awaitOutcome(prepare(runtime(), m_root, std::nullopt, sources, {}, {})),
              QStringLiteral("Extensions are already being prepared for this PHP version. Wait for that "
                             "installation to finish."));
}

/// A moment of an activation, recognised by what it has put on disk so far.
struct KillPoint
{
    const char *name;
    std::function<bool(const QString &runtimeDirectory)> reached;
};

bool holds(const QString &folder, const QString &pattern, const QString &inside = {})
{
    for (const QString &name : namesIn(folder, pattern)) {
        if (inside.isEmpty() || QFileInfo::exists(folder + u'/' + name + u'/' + inside)) {
            return true;
        }
    }
    return false;
}

const KillPoint killPoints[] = {
    {"StagingStarted", [](const QString &r) { return holds(r, QStringLiteral(".previous-engine-*")); }},
    {"ProgramsStaged",
     [](const QString &r) {
         return holds(r, QStringLiteral(".previous-engine-*"), QStringLiteral("php-fpm"));
     }},
    {"ReceiptStaged",
     [](const QString &r) {
         return holds(r, QStringLiteral(".previous-engine-*"), QStringLiteral("marlo-extensions.json"));
     }},
    {"NoticesStaged",
     [](const QString &r) {
         return holds(r, QStringLiteral(".previous-licenses-*"), QStringLiteral("ICU.txt"));
     }},
    {"NoticesExchanged",
     [](const QString &r) { return QFileInfo::exists(r + QStringLiteral("/licenses/ICU.txt")); }},
    {"EngineExchanged",
     [](const QString &r) { return QFileInfo::exists(r + QStringLiteral("/bin/marlo-extensions.json")); }},
};

class KitActivationUnderKill : public KitActivation, public testing::WithParamInterface<KillPoint>
{};

TEST_P(KitActivationUnderKill, LeavesAWorkingEngineOldOrNew)
{
    // A large file in the engine folder keeps the staging copy busy long enough to be caught.
    test::writeFile(runtimeFile(QStringLiteral("bin/libphp.so")), QByteArray(48 * 1024 * 1024, 'x'));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            activateKit();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    int status = 0;
    while (!reached && waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        reached = GetParam().reached(runtimeDirectory());
    }
    ::kill(child, SIGKILL);
    waitpid(child, &status, 0);
    SCOPED_TRACE(reached ? "killed at the step" : "the activation ended first");
    RecordProperty("reached", reached ? "yes" : "no");

    // The engine is whole: both programs of one generation, the rest of the folder with them.
    const QByteArray php = kitFileBytes(runtimeFile(QStringLiteral("bin/php")));
    const bool isNew = php == "new php";
    EXPECT_TRUE(isNew || php == "old php");
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/php-fpm"))), isNew ? "new fpm" : "old fpm");
    EXPECT_EQ(kitFileBytes(runtimeFile(QStringLiteral("bin/phpize"))), "kept");
    EXPECT_EQ(isActive(m_receipt, runtimeFile(QStringLiteral("bin"))), isNew);
    if (isNew) {
        EXPECT_TRUE(holds(runtimeDirectory(), QStringLiteral(".previous-engine-*"), QStringLiteral("php")));
    }
    // Whatever was left behind does not stand in the way of the next activation.
    activateKit();
    EXPECT_TRUE(isActive(m_receipt, runtimeFile(QStringLiteral("bin"))));
    EXPECT_TRUE(holds(runtimeDirectory(), QStringLiteral(".previous-engine-*"), QStringLiteral("php")));
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, KitActivationUnderKill, testing::ValuesIn(killPoints),
                         [](const testing::TestParamInfo<KillPoint> &point) {
                             return std::string(point.param.name);
                         });

} // namespace
} // namespace kiv
