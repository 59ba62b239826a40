#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <QFile>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServicePrivateFile.h"

namespace kiv::ExternalDatabaseCopyFiles {

using namespace Qt::StringLiterals;

namespace {

QCoro::Task<> runRestore(ProcessRunner::Request request, CancellationToken cancel)
{
    // The client's own output is read and dropped: it may quote rows of the backup.
    request.environment = {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}};
    request.removingEnvironment = {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s,
                                   u"MYSQL_UNIX_PORT"_s};
    request.outputLimit = ProcessRunner::smallestOutputLimit;
    std::optional<ProcessResult> result;
    try {
        QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), std::move(cancel));
        result = co_await std::move(running);
    } catch (const KIVError &error) {
        if (error.message().startsWith(u"The command took longer than"_s)) {
            throw KIVError(
                u"Restoring took longer than 30 minutes. The source is unchanged; recovery files were "
                u"retained."_s);
        }
        throw;
    }
    if (result->exitCode != 0) {
        throw KIVError(u"The database rejected part of the logical backup (status "_s +
                       QString::number(result->exitCode) +
                       u"). The original is unchanged; the backup was retained for recovery."_s);
    }
}

} // namespace

QCoro::Task<> restore(QString executable, QStringList arguments, QString file, double timeout,
                      CancellationToken cancel)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(file).constData(), &status) != 0) {
        throwSystemError(errno, file);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(u"The logical backup is not a regular file."_s);
    }
    cancel.throwIfCancelled();
    ProcessRunner::Request request{
        .executable = std::move(executable),
        .arguments = std::move(arguments),
        .timeout = timeout,
        .standardInputFile = std::move(file),
    };
    QCoro::Task<> running = runRestore(std::move(request), std::move(cancel));
    co_await std::move(running);
}

QCoro::Task<> restoreFrom(QString executable, QStringList arguments, std::shared_ptr<FileDescriptor> input,
                          double timeout, CancellationToken cancel)
{
    ProcessRunner::Request request{
        .executable = std::move(executable),
        .arguments = std::move(arguments),
        .timeout = timeout,
        .standardInputPipe = std::move(input),
    };
    QCoro::Task<> running = runRestore(std::move(request), std::move(cancel));
    co_await std::move(running);
}

void writePrivate(QByteArrayView bytes, const QString &path)
{
    ServicePrivateFile::write(path, bytes,
                              u"The recovery file was replaced by a link. Choose a new copy operation."_s,
                              u"The recovery file changed while it was being saved. Retry the operation."_s);
}

} // namespace kiv::ExternalDatabaseCopyFiles
