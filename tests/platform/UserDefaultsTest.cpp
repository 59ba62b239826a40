#include "platform/defaults/UserDefaults.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/SmallFileSystem.h"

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
    }
    const UserDefaults reopened("com.qon.kiv", file);
    EXPECT_TRUE(reopened.isTrue("flag"));
    EXPECT_FALSE(reopened.isTrue("off"));
    EXPECT_FALSE(reopened.isTrue("word"));
    EXPECT_FALSE(reopened.isTrue("missing"));
    EXPECT_EQ(reopened.value("page")->toString(), "sites");
    EXPECT_EQ(reopened.value("missing"), std::nullopt);
    EXPECT_EQ(reopened.snapshot().keys(), QStringList({"flag", "off", "page", "word"}));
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

} // namespace
} // namespace kiv
