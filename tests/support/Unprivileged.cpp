#include "support/Unprivileged.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FixturePlaces.h"

namespace kiv::test {

namespace {

// Test programs and packages are large; a hard link costs nothing where the temporary folder
// shares the build's file system, and many of these reruns may be under way at once.
bool linkOrCopy(const QString &from, const QString &to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) {
        return true;
    }
    return QFile::copy(from, to);
}

bool giveTo(const QString &path, const passwd &user, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user.pw_uid, user.pw_gid) == 0 && ::chmod(name.constData(), mode) == 0;
}

/// Copies the folder `from` to `to`: folders made anew and given to `user`, so the rerun can add
/// to them (caches of built fixtures); files linked or copied; symbolic links kept as they are.
/// A tree without that folder gives an empty one.
bool copyTree(const QString &from, const QString &to, const passwd &user)
{
    if (!QDir().mkpath(to) || !giveTo(to, user, 0700)) {
        ADD_FAILURE() << "cannot make " << to.toStdString();
        return false;
    }
    QDirIterator entries(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            if (entry.fileName() == QLatin1String("CMakeFiles")) {
                continue; // the build system's own files, never a fixture
            }
            if (!copyTree(entry.filePath(), target, user)) {
                return false;
            }
            continue;
        }
        const bool placed = entry.isSymLink() ? QFile::link(entry.symLinkTarget(), target)
                                              : linkOrCopy(entry.filePath(), target);
        if (!placed) {
            ADD_FAILURE() << "cannot place " << entry.filePath().toStdString() << " at "
                          << target.toStdString();
            return false;
        }
    }
    return true;
}

QString fixturesOf(const QString &root)
{
    return root + QLatin1Char('/') + QLatin1String(FixturePlaces::fixtureFolder);
}

} // namespace

bool isRoot()
{
    return geteuid() == 0;
}

int rerunCurrentTestAsNobody()
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    const passwd *found = ::getpwnam("nobody");
    if (!found) {
        ADD_FAILURE() << "this machine has no user nobody";
        return -1;
    }
    const passwd nobody = *found;
    // Private to nobody: made by root, handed over, and removed again by root.
    QTemporaryDir folder;
    if (!folder.isValid() || !giveTo(folder.path(), nobody, 0700)) {
        ADD_FAILURE() << "cannot make a temporary folder for nobody: " << folder.errorString().toStdString();
        return -1;
    }
    const QString program = folder.filePath(QStringLiteral("tests"));
    if (!linkOrCopy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), program)) {
        ADD_FAILURE() << "cannot place the test program at " << program.toStdString();
        return -1;
    }
    const QString buildFixtures = folder.filePath(QStringLiteral("build-fixtures"));
    const QString sourceFixtures = folder.filePath(QStringLiteral("source-fixtures"));
    if (!copyTree(fixturesOf(FixturePlaces::buildRoot()), buildFixtures, nobody) ||
        !copyTree(fixturesOf(FixturePlaces::sourceRoot()), sourceFixtures, nobody)) {
        return -1;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(FixturePlaces::buildRootVariable), FixturePlaces::buildRoot());
    environment.insert(QString::fromLatin1(FixturePlaces::sourceRootVariable), FixturePlaces::sourceRoot());
    environment.insert(QString::fromLatin1(FixturePlaces::buildCopyVariable), buildFixtures);
    environment.insert(QString::fromLatin1(FixturePlaces::sourceCopyVariable), sourceFixtures);
    QProcess rerun;
    rerun.setProcessEnvironment(environment);
    rerun.setWorkingDirectory(folder.path()); // not the caller's, which nobody may not enter
    rerun.setProcessChannelMode(QProcess::MergedChannels);
    rerun.start(QStringLiteral("/usr/bin/setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"), program,
                 QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    // The rerun repeats the whole test (some build a module or start servers): on a loaded
    // machine it needs as long as the first run did, so its limit stays just inside the suite's
    // own limit of a test.
    if (!rerun.waitForFinished(240'000)) {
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
