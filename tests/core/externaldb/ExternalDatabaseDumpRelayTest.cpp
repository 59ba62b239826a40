#include "core/externaldb/copy/ExternalDatabaseDumpRelay.h"

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

/// A shell script in `folder` as one side of the relay; a failed run throws `failure`.
QCoro::Task<> side(QString executable, QString script, QString folder, std::shared_ptr<FileDescriptor> input,
                   std::shared_ptr<FileDescriptor> output, QString failure)
{
    ProcessRunner::Request request{
        .executable = std::move(executable),
        .arguments = {u"-c"_s, std::move(script)},
        .directory = std::move(folder),
        .timeout = 60,
        .outputLimit = ProcessRunner::smallestOutputLimit,
        .standardInputPipe = std::move(input),
        .standardOutputPipe = std::move(output),
    };
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), {});
    const ProcessResult result = co_await std::move(running);
    if (result.exitCode != 0) {
        throw KIVError(failure);
    }
}

TEST(ExternalDatabaseDumpRelay, TheRestoreAndTheBackupGetTheDumpWhateverTheRestoreDoes)
{
    // Several times the pipes' size, so every party waits on the others at some point.
    QByteArray numbers;
    for (int number = 1; number <= 400'000; ++number) {
        numbers += QByteArray::number(number) + '\n';
    }
    struct Case
    {
        const char *label;
        QString dump;
        QString restoreProgram;
        QString restore;
        QString outcome;
        QByteArray backup;
        QByteArray received;
        bool dumped;
    };
    const Case cases[] = {
        {"both whole", u"seq 1 400000"_s, u"/bin/sh"_s, u"cat > received"_s, u"ok"_s, numbers, numbers, true},
        {"restore stops reading early", u"seq 1 400000"_s, u"/bin/sh"_s, u"head -c 6 > received"_s, u"ok"_s,
         numbers, "1\n2\n3\n", true},
        {"restore rejects", u"seq 1 400000"_s, u"/bin/sh"_s, u"head -c 6 > received; exit 5"_s,
         u"restore failed"_s, numbers, "1\n2\n3\n", true},
        {"restore cannot start", u"seq 1 400000"_s, u"/nonexistent/restore"_s, u""_s, u"system error"_s,
         numbers, "<missing>", true},
        // The restore's own failure over a cut-off input is not what the user needs to hear.
        {"dump fails", u"seq 1 3; exit 3"_s, u"/bin/sh"_s, u"cat > received; exit 4"_s, u"dump failed"_s,
         "1\n2\n3\n", "1\n2\n3\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        const QString backup = folder.filePath(u"database-0.dump"_s);
        ExternalDatabaseCopyFiles::writePrivate("stale", backup);
        bool dumped = false;
        const QString outcome = test::outcome([&] {
            ExternalDatabaseDumpRelay relay(backup);
            QCoro::Task<> dumping =
                side(u"/bin/sh"_s, c.dump, folder.path(), {}, relay.dumpOutput(), u"dump failed"_s);
            QCoro::Task<> restoring = side(c.restoreProgram, c.restore, folder.path(), relay.restoreInput(),
                                           {}, u"restore failed"_s);
            test::awaitWithin(
                relay.run(std::move(dumping), std::move(restoring), [&dumped] { dumped = true; }));
        });
        EXPECT_TRUE(outcome.contains(c.outcome)) << outcome.toStdString();
        EXPECT_EQ(contents(backup), c.backup);
        EXPECT_EQ(contents(folder.filePath(u"received"_s)), c.received);
        EXPECT_EQ(dumped, c.dumped);
        struct stat status = {};
        ::stat(QFile::encodeName(backup).constData(), &status);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

TEST(ExternalDatabaseDumpRelay, ABackupReplacedByALinkIsNotWrittenThrough)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(u"target"_s);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();
    const QString backup = folder.filePath(u"databases.sql"_s);
    ASSERT_TRUE(QFile::link(target, backup));
    EXPECT_NE(test::outcome([&] { ExternalDatabaseDumpRelay relay(backup); }), u"ok"_s);
    EXPECT_EQ(contents(target), "kept");
}

} // namespace
} // namespace kiv
