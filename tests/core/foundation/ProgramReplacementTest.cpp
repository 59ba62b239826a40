#include "core/foundation/ProgramReplacement.h"

#include <unistd.h>

#include <utility>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// The watch tells once when the program's path comes to name another file than the one that
// runs (dpkg renames the new file over the old one, or removal takes it), and never for a file
// changed in place, which is still the running one.
TEST(ProgramReplacement, TellsOnceWhenTheProgramFileIsReplaced)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &program)> change;
        int told;
    };
    const auto replace = [](const QString &program) {
        test::writeFile(program + u".dpkg-new"_s, "new program", 0755);
        ASSERT_EQ(::rename(QFile::encodeName(program + u".dpkg-new"_s).constData(),
                           QFile::encodeName(program).constData()),
                  0);
    };
    const std::vector<Case> cases{
        {"changed in place", [](const QString &program) { test::writeFile(program, "patched", 0755); }, 0},
        {"replaced", replace, 1},
        {"replaced twice",
         [&replace](const QString &program) {
             replace(program);
             replace(program);
         },
         1},
        {"removed", [](const QString &program) { QFile::remove(program); }, 1},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        QTemporaryDir folder;
        const QString program = folder.filePath(u"KIV"_s);
        const QString running = folder.filePath(u"running"_s);
        test::writeFile(program, "old program", 0755);
        // The running program's inode, as /proc/self/exe keeps it.
        ASSERT_EQ(::link(QFile::encodeName(program).constData(), QFile::encodeName(running).constData()), 0);
        int told = 0;
        const ProgramReplacement::Watch watch(
            program, [&told] { ++told; }, running);
        entry.change(program);
        // Where nothing is to be told, a while for a wrong word to come (a slow machine can only
        // hide a fault here, never invent one).
        test::waitUntil([&] { return told > 0; }, std::chrono::milliseconds(entry.told ? 10'000 : 500));
        test::waitUntil([&] { return told > entry.told; }, std::chrono::milliseconds(200));
        EXPECT_EQ(told, entry.told);
    }
}

// A process examined by its program is known by the path it started from, replaced or not.
TEST(ProgramReplacement, TheOriginalPathDropsOnlyTheKernelsLastWord)
{
    const std::pair<QString, QString> cases[] = {
        {u"/usr/sbin/mariadbd (deleted)"_s, u"/usr/sbin/mariadbd"_s},
        {u"/usr/sbin/mariadbd"_s, u"/usr/sbin/mariadbd"_s},
        {u"/opt/a (deleted)/postgres"_s, u"/opt/a (deleted)/postgres"_s},
        {u" (deleted)"_s, QString()},
    };
    for (const auto &[program, expected] : cases) {
        EXPECT_EQ(ProgramReplacement::originalPath(program), expected) << program.toStdString();
    }
}

// Only a newer build is an update; a version without a build number tells nothing either way.
TEST(ProgramReplacement, SaysAnUpdateOnlyForANewerBuild)
{
    struct Case
    {
        QString running;
        QString installed;
        const char *sentence;
    };
    const Case cases[] = {
        {u"0.2.0+2018"_s, u"KIV 0.2.0+2019\n"_s, ProgramReplacement::sentence},
        {u"0.2.0+2018"_s, u"KIV 0.2.0+1863\n"_s, ProgramReplacement::olderSentence},
        {u"0.2.0+2018"_s, u"KIV 0.3.0+999\n"_s, ProgramReplacement::olderSentence},
        {u"0.2.0+2018"_s, u"KIV 0.2.0+2018\n"_s, ProgramReplacement::replacedSentence},
        {u"0.2.0+2018"_s, u"KIV 0.2.0\n"_s, ProgramReplacement::replacedSentence},
        {u"0.2.0"_s, u"KIV 0.2.0+2019\n"_s, ProgramReplacement::replacedSentence},
        {u"0.2.0+2018"_s, u"KIV 0.2.0+20x\n"_s, ProgramReplacement::replacedSentence},
        {u"0.2.0+2018"_s, QString(), ProgramReplacement::replacedSentence},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ProgramReplacement::sentenceFor(ProgramReplacement::buildIn(c.running),
                                                  ProgramReplacement::buildIn(c.installed)),
                  c.sentence)
            << c.running.toStdString() << " / " << c.installed.toStdString();
    }
}

} // namespace
} // namespace kiv
