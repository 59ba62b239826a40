#include "support/Unprivileged.h"

#include <unistd.h>

#include <cstdio>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv::test {

namespace {

// Test programs are large; a hard link costs nothing where the temporary folder shares the
// build's file system, and many of these reruns may be under way at once.
bool linkOrCopy(const QString &from, const QString &to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

} // namespace

bool isRoot()
{
    return geteuid() == 0;
}

int rerunCurrentTestAsNobody()
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    // A copy in a folder everyone may enter: the build folder may sit below one that nobody
    // cannot reach.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        ADD_FAILURE() << "cannot make a temporary folder: " << folder.errorString().toStdString();
        return -1;
    }
    const QString program = folder.filePath(QStringLiteral("tests"));
    if (!QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                  QFile::ExeGroup) ||
        !linkOrCopy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), program)) {
        ADD_FAILURE() << "cannot copy the test program to " << program.toStdString();
        return -1;
    }
    QProcess rerun;
    rerun.setProcessChannelMode(QProcess::MergedChannels);
    rerun.start(QStringLiteral("/usr/bin/setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"), program,
                 QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    if (!rerun.waitForFinished(120'000)) {
        rerun.kill();
        rerun.waitForFinished();
        ADD_FAILURE() << "the unprivileged run did not finish";
        return -1;
    }
    const QByteArray output = rerun.readAll();
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
    return rerun.exitStatus() == QProcess::NormalExit ? rerun.exitCode() : -1;
}

} // namespace kiv::test
