#include "platform/defaults/UserDefaults.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/SmallFileSystem.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(UserDefaults, KeepsValuesAcrossInstancesAndRecognisesStoredBooleans)
{
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    {
        UserDefaults defaults("com.qon.kiv", file);
        defaults.setValue("flag", true);
        defaults.setValue("off", false);
        defaults.setValue("word", "true story");
        defaults.setValue("page", "sites");
        // Another object of the same file (the window's) sees these values, and its save keeps them.
        UserDefaults window("com.qon.kiv", file);
        EXPECT_TRUE(window.isTrue("flag"));
        window.setValue("geometry", "0,0,800x600");
        window.sync();
        defaults.setValue("page", "sites");
    }
    const UserDefaults reopened("com.qon.kiv", file);
    EXPECT_TRUE(reopened.isTrue("flag"));
    EXPECT_FALSE(reopened.isTrue("off"));
    EXPECT_FALSE(reopened.isTrue("word"));
    EXPECT_FALSE(reopened.isTrue("missing"));
    EXPECT_EQ(reopened.value("page")->toString(), "sites");
    EXPECT_EQ(reopened.value("missing"), std::nullopt);
    EXPECT_EQ(reopened.snapshot().keys(), QStringList({"flag", "geometry", "off", "page", "word"}));
}

// Forgetting is for the app's removal: the file goes, and what the closing window writes after it
// (its size, the last page) does not bring the file back.
TEST(UserDefaults, ForgettingEverythingRemovesTheFileForGood)
{
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    {
        UserDefaults defaults("com.qon.kiv", file);
        defaults.setValue("page", "sites");
        defaults.sync();
        ASSERT_TRUE(QFile::exists(file));
        defaults.removeAll();
        EXPECT_FALSE(QFile::exists(file));
        defaults.setValue("windowGeometry", QByteArray("geometry"));
        defaults.remove("page");
        EXPECT_FALSE(defaults.contains("windowGeometry"));
    }
    EXPECT_FALSE(QFile::exists(file));
}

TEST(UserDefaults, ADamagedFileIsKeptBesideOnceAndSaid)
{
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    const QString kept = file + ".damaged";
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    };
    const auto contentOf = [](const QString &path) {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(missing)");
    };
    write(file, "[General]\npage=sites\n");
    EXPECT_EQ(UserDefaults("com.qon.kiv", file).problem(), std::nullopt);
    EXPECT_FALSE(QFile::exists(kept)) << "a readable file is not copied";

    write(file, "not settings at all\n\x01\x02");
    {
        UserDefaults defaults("com.qon.kiv", file);
        EXPECT_EQ(defaults.problem(), "KIV could not read its settings file " + file +
                                          " and starts from its default settings; the file was kept as "
                                          "com.qon.kiv.conf.damaged.");
        defaults.setValue("page", "services");
    }
    EXPECT_EQ(contentOf(kept), "not settings at all\n\x01\x02");
    EXPECT_EQ(UserDefaults("com.qon.kiv", file).value("page")->toString(), "services");

    // A later damage keeps the first copy, which held the choices.
    write(file, "[General\nsecond damage\n");
    EXPECT_EQ(UserDefaults("com.qon.kiv", file).problem(),
              "KIV could not read its settings file " + file +
                  " and starts from its default settings; an earlier damaged file is kept as "
                  "com.qon.kiv.conf.damaged.");
    EXPECT_EQ(contentOf(kept), "not settings at all\n\x01\x02");
}

// A settings file KIV may not read (the user changed its mode) is not a damaged one to replace:
// it is said, and no save writes over it.
TEST(UserDefaults, AFileKIVMayNotReadIsSaidAndLeftUntouched)
{
    if (test::isRoot()) {
        // Root reads every file whatever its mode; an ordinary owner is refused.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const QTemporaryDir folder;
    const QString file = folder.filePath("com.qon.kiv.conf");
    test::writeFile(file, "[General]\npage=sites\n", 0200);
    {
        UserDefaults defaults("com.qon.kiv", file);
        EXPECT_EQ(defaults.problem(),
                  "KIV could not read its settings file " + file +
                      " (permission denied) and starts from its default settings; the file "
                      "was left untouched.");
        defaults.setValue("page", "services");
        defaults.sync();
    }
    EXPECT_EQ(test::permissionBits(file), 0200);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    EXPECT_EQ(test::readFile(file), "[General]\npage=sites\n");
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"com.qon.kiv.conf"});
}

// A settings file kept in a dotfiles folder through a link stays a link: the file it leads to is
// replaced in its own folder, where a save cut short leaves its names and the next launch sweeps
// them (and nothing else of the user's there).
TEST(UserDefaults, AFileThatIsALinkIsSavedWhereTheLinkLeads)
{
    struct Case
    {
        const char *label;
        QString linkTarget; ///< what the settings file's link holds
        bool chained;       ///< through a second link inside the dotfiles folder
        bool targetExists;
    };
    const Case cases[] = {
        {"relative", "../dotfiles/kiv.conf", false, true},
        {"absolute", "", false, true},
        {"link to a link", "../dotfiles/current.conf", true, true},
        {"target not made yet", "../dotfiles/kiv.conf", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QTemporaryDir home;
        const QString dotfiles = home.filePath("dotfiles");
        const QString folder = home.filePath("config");
        ASSERT_TRUE(QDir().mkpath(dotfiles) && QDir().mkpath(folder));
        const QString target = dotfiles + "/kiv.conf";
        if (c.targetExists) {
            test::writeFile(target, "[General]\nlastDestination=Sites\n", 0600);
        }
        if (c.chained) {
            ASSERT_TRUE(QFile::link("kiv.conf", dotfiles + "/current.conf"));
        }
        const QString file = folder + "/com.qon.kiv.conf";
        const QString linkTarget = c.linkTarget.isEmpty() ? target : c.linkTarget;
        ASSERT_EQ(::symlink(QFile::encodeName(linkTarget).constData(), QFile::encodeName(file).constData()),
                  0);
        const QString uuid = "3c4d5e6f-3333-4ddd-8eee-ffffffffffff";
        const QString cutSave = dotfiles + "/.kiv.conf." + uuid + ".tmp";
        const QString usersOwn = dotfiles + "/.notes." + uuid + ".tmp";
        test::writeFile(cutSave, "half");
        test::writeFile(usersOwn, "mine");
        // A launch after both were made.
        UserDefaults::sweepLeftovers(file, QDateTime::currentDateTimeUtc().addSecs(1));
        {
            UserDefaults defaults("com.qon.kiv", file);
            EXPECT_EQ(defaults.problem(), std::nullopt);
            EXPECT_EQ(defaults.value("lastDestination"),
                      c.targetExists ? std::optional<QVariant>("Sites") : std::nullopt);
            defaults.setValue("page", "services");
            defaults.sync();
        }
        EXPECT_TRUE(QFileInfo(file).isSymLink());
        char held[4096] = {};
        const ssize_t length = ::readlink(QFile::encodeName(file).constData(), held, sizeof held - 1);
        EXPECT_EQ(QFile::decodeName(QByteArray(held, int(std::max<ssize_t>(length, 0)))), linkTarget);
        EXPECT_EQ(test::readFile(target), c.targetExists ? "[General]\nlastDestination=Sites\npage=services\n"
                                                         : "[General]\npage=services\n");
        if (c.chained) {
            EXPECT_TRUE(QFileInfo(dotfiles + "/current.conf").isSymLink());
        }
        EXPECT_FALSE(QFile::exists(cutSave));
        EXPECT_EQ(test::readFile(usersOwn), "mine");
        EXPECT_EQ(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
            QStringList{"com.qon.kiv.conf"});
    }
}

// A file cut short or holding a value of the wrong kind is as unreadable as one that is not INI:
// its choices are kept beside it, not quietly replaced at the next save.
TEST(UserDefaults, AFileCutShortOrOfTheWrongKindIsKeptBeside)
{
    const UserDefaults::Kinds kinds = {{"showMenuBar", UserDefaults::Kind::boolean},
                                       {"page", UserDefaults::Kind::text}};
    struct Case
    {
        const char *what;
        QByteArray bytes;
        bool damaged;
    };
    const Case cases[] = {
        {"whole",
         "[General]\nlastSiteID=8C4C6C7E-52E1-4C2A-9C9A-6A1B3D1E2F10\nshowMenuBar=true\npage=sites\n", false},
        {"empty", "", false},
        {"cut short", "[General]\nlastSiteID=8C4C6C7E-52E1-4C2A-9C9A-6A1B3D1E2F10\nshowMen", true},
        {"a Boolean that is none", "[General]\nshowMenuBar=maybe\n", true},
        {"a list for a text", "[General]\npage=sites, services\n", true},
        {"an unknown key of any kind", "[General]\nnewer=1, 2\n", false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        const QTemporaryDir folder;
        const QString file = folder.filePath("com.qon.kiv.conf");
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(test.bytes);
        }
        {
            UserDefaults defaults("com.qon.kiv", file, kinds);
            EXPECT_EQ(defaults.problem().has_value(), test.damaged);
            EXPECT_EQ(defaults.contains("page"), !test.damaged && test.bytes.contains("page="));
            defaults.setValue("appearance", "dark");
        }
        QFile kept(file + ".damaged");
        EXPECT_EQ(kept.exists(), test.damaged);
        if (test.damaged) {
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), test.bytes);
        }
    }
}

TEST(UserDefaults, AFailedSaveIsSaidOnceWhileSavesKeepFailing)
{
    const QTemporaryDir folder;
    // A file below a plain file can never be written, for root too.
    QFile blocker(folder.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString file = folder.filePath("blocker/KIV/com.qon.kiv.conf");
    UserDefaults defaults("com.qon.kiv", file);
    QStringList said;
    defaults.setFailureHandler([&said](const QString &sentence) { said << sentence; });
    defaults.setValue("page", "sites");
    ASSERT_TRUE(test::waitUntil([&] { return !said.isEmpty(); }));
    defaults.setValue("page", "services");
    defaults.sync();
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.front().startsWith("KIV could not save its settings to " + file + ": "))
        << said.front().toStdString();
    EXPECT_EQ(defaults.problem(), said.front());
}

TEST(UserDefaults, AFullDiskIsSaidWithItsCauseAndKeepsTheFile)
{
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        64,
        [](const QString &folder) {
            const QString file = folder + "/KIV/com.qon.kiv.conf";
            {
                UserDefaults defaults("com.qon.kiv", file);
                defaults.setValue("page", "sites");
                defaults.sync();
            }
            QFile filler(folder + "/filler");
            if (filler.open(QIODevice::WriteOnly)) {
                const QByteArray block(4096, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            QByteArray found;
            {
                UserDefaults defaults("com.qon.kiv", file);
                defaults.setFailureHandler(
                    [&found](const QString &sentence) { found += sentence.toUtf8() + "\n"; });
                defaults.setValue("page", QString(16 * 1024, u'x'));
                defaults.sync();
            }
            QFile kept(file);
            found += "kept: " + (kept.open(QIODevice::ReadOnly) ? kept.readAll() : QByteArray("(missing)"));
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    EXPECT_TRUE(report->startsWith("KIV could not save its settings to "));
    EXPECT_TRUE(report->contains("/KIV/com.qon.kiv.conf: the disk is full.\nkept: [General]\npage=sites\n"))
        << report->toStdString();
}

// The quit writes what changed; on a full disk that write must leave the old file whole, even when
// the new one is small enough to fit in one write.
TEST(UserDefaults, AQuitOnAFullDiskKeepsTheFileByteForByte)
{
    QString why;
    const std::optional<QByteArray> report = test::onSmallFileSystem(
        64,
        [](const QString &folder) {
            const QString file = folder + "/KIV/com.qon.kiv.conf";
            {
                UserDefaults defaults("com.qon.kiv", file);
                defaults.setValue("lastSiteID", "8C4C6C7E-52E1-4C2A-9C9A-6A1B3D1E2F10");
                defaults.setValue("lastDestination", "Sites");
                defaults.setValue("showMenuBar", true);
            }
            const auto bytesOf = [&file] {
                QFile in(file);
                return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(missing)");
            };
            const QByteArray before = bytesOf();
            // One page is freed after the disk is full: room for the small lock file a save may
            // take first, none for the settings themselves.
            QFile spare(folder + "/spare");
            if (spare.open(QIODevice::WriteOnly)) {
                spare.write(QByteArray(4096, 's'));
                spare.close();
            }
            QFile filler(folder + "/filler");
            if (filler.open(QIODevice::WriteOnly)) {
                const QByteArray block(512, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
            spare.remove();
            {
                UserDefaults defaults("com.qon.kiv", file);
                defaults.setValue("lastSiteID", "0D5E2C11-7A9B-4F3C-8E21-5B6A7C8D9E0F");
            }
            const QByteArray after = bytesOf();
            const QStringList left =
                QDir(folder + "/KIV").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            return before + "\n--\n" + after + "\n--\n" + left.join(' ').toUtf8();
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString(); // a small file system needs root
    }
    const qsizetype split = report->indexOf("\n--\n");
    const qsizetype second = report->indexOf("\n--\n", split + 4);
    ASSERT_GT(split, 0) << report->toStdString();
    const QByteArray before = report->left(split);
    const QByteArray after = report->mid(split + 4, second - split - 4);
    EXPECT_TRUE(before.contains("lastSiteID=8C4C6C7E")) << before.toStdString();
    EXPECT_EQ(after, before);
    EXPECT_EQ(report->mid(second + 4), "com.qon.kiv.conf") << "no temporary file is left";
}

// What a save or a read cut short leaves beside the settings file goes at the next launch: only
// the exact names the settings writer makes, only regular files, never through a link, and
// nothing made after the launch began.
TEST(UserDefaults, TheLeftoversOfASaveCutShortGoAndNothingElse)
{
    QTemporaryDir home;
    const QString folder = home.filePath("KIV");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + "/com.qon.kiv.conf";
    const auto write = [](const QString &path) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << path.toStdString();
        out.write("[General]\nlastDestination=Sites\n");
    };
    write(file);
    write(home.filePath("user-notes.txt"));
    const QString uuid = "8c4c6c7e-52e1-4c2a-9c9a-6a1b3d1e2f10";
    const QString save = folder + "/.com.qon.kiv.conf." + uuid + ".tmp";
    write(save);
    const QString read = folder + "/.com.qon.kiv.conf.0d5e2c11-7a9b-4f3c-8e21-5b6a7c8d9e0f.read";
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(read).constData()), 0);
    // The settings writer's lock beside its temporary, left when KIV was killed mid-save.
    const QString lock = folder + "/.com.qon.kiv.conf.5a6b7c8d-2222-4ccc-9ddd-eeeeeeeeeeee.tmp.lock";
    write(lock);
    const QStringList kept = {
        ".com.qon.kiv.conf." + uuid + ".lock", // not the writer's lock
        ".com.qon.kiv.conf." + uuid + ".tmp.lock~",
        ".com.qon.kiv.conf." + uuid.toUpper() + ".tmp", // not a name the writer gives
        ".updater.ini." + uuid + ".tmp",                // another file's, swept with that file
        ".com.qon.kiv.conf." + uuid + ".tmp~",
        "com.qon.kiv.conf." + uuid + ".tmp",
        ".com.qon.kiv.conf.tmp",
    };
    for (const QString &name : kept) {
        write(folder + "/" + name);
    }
    const QString link = folder + "/.com.qon.kiv.conf.1b2c3d4e-0000-4000-8000-00000000abcd.tmp";
    ASSERT_TRUE(QFile::link(home.filePath("user-notes.txt"), link));
    const QString linkedFolder = home.filePath("linked");
    ASSERT_TRUE(QFile::link(folder, linkedFolder));

    // The clock moves on between the leftovers and the launch, and again before a save under way.
    QThread::msleep(50);
    const QDateTime launch = QDateTime::currentDateTimeUtc();
    QThread::msleep(50);
    const QString underWay = folder + "/.com.qon.kiv.conf.2f3e4d5c-1111-4aaa-8bbb-cccccccccccc.tmp";
    write(underWay);

    UserDefaults::sweepLeftovers(linkedFolder + "/com.qon.kiv.conf", launch);
    EXPECT_TRUE(QFile::exists(save)) << "swept through a folder that is a link";

    UserDefaults::sweepLeftovers(file, launch);
    EXPECT_FALSE(QFile::exists(save));
    EXPECT_FALSE(QFile::exists(read));
    EXPECT_FALSE(QFile::exists(lock));
    EXPECT_TRUE(QFile::exists(underWay)) << "a save under way lost its file";
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(home.filePath("user-notes.txt")));
    for (const QString &name : kept) {
        EXPECT_TRUE(QFile::exists(folder + "/" + name)) << name.toStdString();
    }
    EXPECT_EQ(UserDefaults("com.qon.kiv", file).value("lastDestination"), QVariant("Sites"));
}

} // namespace
} // namespace kiv
