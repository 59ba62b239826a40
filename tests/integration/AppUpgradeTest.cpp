// A package upgrade installs a new KIV under the running app, which goes on as the old program:
// the real app, started from a program file of its own, says so once when a new file is renamed
// over it as dpkg installs one, and the real `kiv --version` says the same while that app runs.
#include <cstdio>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/ProgramReplacement.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(AppUpgrade, TheRunningAppAndTheCommandLineSayThatKIVWasUpdated)
{
    // Inside the build tree, so that the app takes its modules from it as the build's own does.
    QTemporaryDir programs(QStringLiteral(KIV_TEST_BUILD_TREE "/app-upgrade-XXXXXX"));
    ASSERT_TRUE(programs.isValid());
    const QString app = programs.filePath(u"KIV"_s);
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_APP_PROGRAM), app));
    test::AppUnderTest under(app, QStringLiteral(KIV_FRONT_PROGRAM));
    QProcess process;
    ASSERT_TRUE(under.start(process)) << process.readAll().toStdString();
    const QString sentence = QString::fromUtf8(ProgramReplacement::sentence);

    int status = -1;
    QString output = under.kiv({u"--version"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(output.startsWith(u"KIV CLI "_s)) << output.toStdString();
    EXPECT_FALSE(output.contains(sentence)) << output.toStdString();

    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_APP_PROGRAM), app + u".dpkg-new"_s));
    ASSERT_EQ(
        std::rename(QFile::encodeName(app + u".dpkg-new"_s).constData(), QFile::encodeName(app).constData()),
        0);
    QByteArray log;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            log += process.readAll();
            return log.contains(ProgramReplacement::sentence);
        },
        std::chrono::seconds(30)))
        << log.toStdString();
    output = under.kiv({u"--version"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(output.startsWith(u"KIV CLI "_s)) << output.toStdString();
    EXPECT_TRUE(output.contains(sentence + u'\n')) << output.toStdString();
    EXPECT_EQ(QString::fromUtf8(log).count(sentence), 1);

    process.terminate();
    EXPECT_TRUE(
        test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
}

} // namespace
} // namespace kiv
