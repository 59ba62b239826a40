#include "core/externaldb/ExternalDatabaseCopyFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SystemError.h"
#include "core/services/ServicePrivateFile.h"

namespace kiv::ExternalDatabaseCopyFiles {

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

/// Set by the task's cancellation, read by the waiting loop on the pool thread.
struct Cancellation
{
    std::mutex lock;
    bool cancelled = false;

    bool isCancelled()
    {
        const std::lock_guard guard(lock);
        return cancelled;
    }
};

/// Removes the error log on every way out, ignoring a failure.
struct RemovedOnExit
{
    QString path;
    ~RemovedOnExit() { ::unlink(QFile::encodeName(path).constData()); }
};

FileDescriptor openOrThrow(const QString &path, int flags)
{
    FileDescriptor file(::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    return file;
}

/// The child's exit status, or the signal that ended it; nothing while it still runs.
std::optional<int> reaped(pid_t pid, bool block)
{
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
        return std::nullopt;
    }
    if (result < 0) {
        return -1; // already reaped elsewhere: treat as ended with an unknown status
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
}

void signalDescendants(const std::vector<OwnedCommandChildren::Identity> &descendants, int signal)
{
    for (auto identity = descendants.rbegin(); identity != descendants.rend(); ++identity) {
        identity->signalIfAlive(signal);
    }
}

/// TERM to the tree, up to two seconds of grace, then KILL to whatever is left.
void stopTree(pid_t pid)
{
    const std::vector<OwnedCommandChildren::Identity> descendants = OwnedCommandChildren::snapshot(pid);
    signalDescendants(descendants, SIGTERM);
    ::kill(pid, SIGTERM);
    const Clock::time_point graceEnd = Clock::now() + std::chrono::seconds(2);
    std::optional<int> ended = reaped(pid, false);
    while (!ended && Clock::now() < graceEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ended = reaped(pid, false);
    }
    signalDescendants(descendants, SIGKILL);
    if (!ended) {
        ::kill(pid, SIGKILL);
        reaped(pid, true);
    }
}

pid_t launch(const QString &executable, const QStringList &arguments, int input, int errorLog)
{
    std::vector<QByteArray> argumentTexts{QFile::encodeName(executable)};
    for (const QString &argument : arguments) {
        argumentTexts.push_back(argument.toUtf8());
    }
    std::vector<char *> argv = nullTerminatedPointers(argumentTexts);
    const EnvironmentMap environment =
        adjustedEnvironment(KIVPaths::processEnvironment(), {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}},
                            {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s, u"MYSQL_UNIX_PORT"_s,
                             u"MYSQL_TEST_LOGIN_FILE"_s});
    std::vector<QByteArray> environmentTexts = environmentEntries(environment);
    std::vector<char *> envp = nullTerminatedPointers(environmentTexts);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorLog, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throwSystemError(error, executable);
    }
    return pid;
}

void runRestore(const QString &executable, const QStringList &arguments, const QString &file, double timeout,
                Cancellation &cancellation)
{
    const QString log = QFileInfo(file).absolutePath() + u"/.restore-"_s +
                        QUuid::createUuid().toString(QUuid::WithoutBraces) + u".log"_s;
    writePrivate({}, log);
    const RemovedOnExit removeLog{log};
    struct stat status
    {};
    if (::lstat(QFile::encodeName(file).constData(), &status) != 0) {
        throwSystemError(errno, file);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(u"The logical backup is not a regular file."_s);
    }
    const FileDescriptor backup = openOrThrow(file, O_RDONLY);
    const FileDescriptor errors = openOrThrow(log, O_WRONLY);
    if (cancellation.isCancelled()) {
        throw CancellationError();
    }
    const pid_t pid = launch(executable, arguments, backup.get(), errors.get());
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::optional<int> exitStatus = reaped(pid, false);
    while (!exitStatus && !cancellation.isCancelled() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        exitStatus = reaped(pid, false);
    }
    if (!exitStatus) {
        stopTree(pid);
        if (cancellation.isCancelled()) {
            throw CancellationError();
        }
        throw KIVError(u"Restoring took longer than 30 minutes. The source is unchanged; recovery files were "
                       u"retained."_s);
    }
    if (cancellation.isCancelled()) {
        throw CancellationError();
    }
    if (*exitStatus != 0) {
        throw KIVError(u"The database rejected part of the logical backup (status "_s +
                       QString::number(*exitStatus) +
                       u"). The original is unchanged; the backup and new data directory were retained for "
                       u"recovery."_s);
    }
}

} // namespace

QCoro::Task<> restore(QString executable, QStringList arguments, QString file, double timeout,
                      CancellationToken cancel)
{
    const auto cancellation = std::make_shared<Cancellation>();
    const CancellationToken::Registration registration = cancel.onCancel([cancellation] {
        const std::lock_guard guard(cancellation->lock);
        cancellation->cancelled = true;
    });
    auto work = [executable = std::move(executable), arguments = std::move(arguments), file = std::move(file),
                 timeout, cancellation] { runRestore(executable, arguments, file, timeout, *cancellation); };
    QCoro::Task<> running = runInBackground(std::move(work));
    co_await std::move(running);
}

void writePrivate(QByteArrayView bytes, const QString &path)
{
    ServicePrivateFile::write(path, bytes,
                              u"The recovery file was replaced by a link. Choose a new copy operation."_s,
                              u"The recovery file changed while it was being saved. Retry the operation."_s);
}

} // namespace kiv::ExternalDatabaseCopyFiles
