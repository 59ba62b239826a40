// A package upgrade installs a new KIV under the running app, which goes on as the old program:
// the real app, started from a program file of its own, says so once when a new file is renamed
// over it as dpkg installs one (an update only when the new one is a newer build), and the real
// `kiv --version` says the same while that app runs.
#include <cstdio>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "core/foundation/ProgramReplacement.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(AppUpgrade, TheRunningAppAndTheCommandLineSayWhatReplacedIt)
{
    // What the new file says of itself decides the sentence: only a newer build is an update. The
    // same program again, and stand-ins that answer --version as a newer and an older KIV would.
    ASSERT_TRUE(ProgramReplacement::buildIn(QString::fromLatin1(BuildSettings::packageVersion)).has_value())
        << "a build from a checkout has a build number";
    struct Case
    {
        const char *label;
        QByteArray replacement; ///< empty: this build's own program
        const char *sentence;
    };
    const Case cases[] = {
        {"newer", "#!/bin/sh\necho 'KIV 0.2.0+999999999'\n", ProgramReplacement::sentence},
        {"older", "#!/bin/sh\necho 'KIV 0.2.0+0'\n", ProgramReplacement::olderSentence},
        {"the same", {}, ProgramReplacement::replacedSentence},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Inside the build tree, so that the app takes its modules from it as the build's own does.
        QTemporaryDir programs(QStringLiteral(KIV_TEST_BUILD_TREE "/app-upgrade-XXXXXX"));
        ASSERT_TRUE(programs.isValid());
        const QString app = programs.filePath(u"KIV"_s);
        ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_APP_PROGRAM), app));
        test::AppUnderTest under(app, QStringLiteral(KIV_FRONT_PROGRAM));
        QProcess process;
        ASSERT_TRUE(under.start(process)) << process.readAll().toStdString();
        const QString sentence = QString::fromUtf8(c.sentence);

        int status = -1;
        QString output = under.kiv({u"--version"_s}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, u"KIV CLI "_s + QString::fromLatin1(BuildSettings::packageVersion) + u'\n');

        // As dpkg installs a file: written beside, then renamed over the old one.
        const QString beside = app + u".dpkg-new"_s;
        if (c.replacement.isEmpty()) {
            ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_APP_PROGRAM), beside));
        } else {
            test::writeFile(beside, c.replacement, 0755);
        }
        ASSERT_EQ(std::rename(QFile::encodeName(beside).constData(), QFile::encodeName(app).constData()), 0);
        QByteArray log;
        EXPECT_TRUE(test::waitUntil(
            [&] {
                log += process.readAll();
                return log.contains(c.sentence);
            },
            std::chrono::seconds(30)))
            << log.toStdString();
        output = under.kiv({u"--version"_s}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(output.startsWith(u"KIV CLI "_s)) << output.toStdString();
        EXPECT_TRUE(output.contains(sentence + u'\n')) << output.toStdString();
        EXPECT_EQ(QString::fromUtf8(log).count(u"KIV: "_s + sentence), 1);
        for (const char *other : {ProgramReplacement::sentence, ProgramReplacement::olderSentence,
                                  ProgramReplacement::replacedSentence}) {
            if (other != c.sentence) {
                EXPECT_FALSE(log.contains(other) || output.contains(QString::fromUtf8(other))) << other;
            }
        }

        process.terminate();
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
    }
}

} // namespace
} // namespace kiv
