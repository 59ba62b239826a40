#include "core/externaldb/copy/ExternalDatabaseDumpRelay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <QFile>
#include <QThreadPool>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SystemError.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// Larger pipes mean fewer wake-ups of the three parties per megabyte; the kernel may refuse
/// the size (an unprivileged user's limit), which only costs speed.
constexpr int pipeSize = 1 << 20;
constexpr std::size_t bytesPerStep = 1 << 20;

struct Ends
{
    FileDescriptor read;
    FileDescriptor write;
};

Ends makePipe()
{
    int ends[2];
    // Close-on-exec: only the program each end is handed to may hold it, or the other side
    // would never see the pipe's end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwSystemError(errno, u"pipe"_s);
    }
    ::fcntl(ends[1], F_SETPIPE_SZ, pipeSize);
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

FileDescriptor openBackup(const QString &path)
{
    FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(u"The logical backup is not a regular file."_s);
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    if (::ftruncate(file.get(), 0) != 0) {
        throwSystemError(errno, path);
    }
    return file;
}

/// A restore that ended early raises SIGPIPE on our next write into its pipe: held back for
/// this thread while it relays, and taken off its pending set afterwards.
class HeldPipeSignal
{
public:
    HeldPipeSignal()
    {
        sigemptyset(&m_pipeSignal);
        sigaddset(&m_pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipeSignal, &m_previous);
    }
    ~HeldPipeSignal()
    {
        const timespec noWait{};
        while (sigtimedwait(&m_pipeSignal, nullptr, &noWait) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    HeldPipeSignal(const HeldPipeSignal &) = delete;
    HeldPipeSignal &operator=(const HeldPipeSignal &) = delete;

private:
    sigset_t m_pipeSignal;
    sigset_t m_previous;
};

/// Moves up to `count` bytes (all of them when `exactly`) from the dump's pipe into the backup;
/// 0 at the dump's end. Falls back to reading and writing where the file system takes no splice.
std::size_t intoBackup(const FileDescriptor &from, const FileDescriptor &file, std::size_t count,
                       bool exactly, const QString &path)
{
    std::size_t moved = 0;
    while (moved < count) {
        ssize_t step = ::splice(from.get(), nullptr, file.get(), nullptr, count - moved, SPLICE_F_MOVE);
        if (step < 0 && errno == EINVAL) {
            char buffer[65'536];
            step = ::read(from.get(), buffer, std::min(sizeof buffer, count - moved));
            if (step > 0) {
                file.writeAll(QByteArrayView(buffer, step), path);
            }
        }
        if (step < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, path);
        }
        if (step == 0) {
            break;
        }
        moved += static_cast<std::size_t>(step);
        if (!exactly) {
            break;
        }
    }
    return moved;
}

void relayAll(FileDescriptor from, FileDescriptor to, FileDescriptor file, const QString &path)
{
    const HeldPipeSignal held;
    for (;;) {
        if (!to.isOpen()) {
            if (intoBackup(from, file, bytesPerStep, false, path) == 0) {
                break;
            }
            continue;
        }
        // tee copies what the pipe holds without taking it, so the same bytes then go to the file.
        const ssize_t copied = ::tee(from.get(), to.get(), bytesPerStep, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EPIPE) {
                throwSystemError(errno, path);
            }
            to.reset(); // the restore has ended; its own result tells why
            continue;
        }
        if (copied == 0) {
            break;
        }
        intoBackup(from, file, static_cast<std::size_t>(copied), true, path);
    }
    to.reset();
    if (::fdatasync(file.get()) != 0) {
        throwSystemError(errno, path);
    }
}

QThreadPool &relayPool()
{
    // A relay holds its thread for the whole dump; on the global pool a few of them would
    // starve every other piece of background work.
    static QThreadPool *pool = ProgramExit::lifelongPool(16, std::chrono::seconds(10));
    return *pool;
}

/// What a task ended with: a task's result cannot itself be an exception_ptr.
struct Ending
{
    std::exception_ptr failure;
};

/// The ending of a task already started, once it has ended.
QCoro::Task<Ending> endingOf(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Ending{std::current_exception()};
    }
    co_return Ending{};
}

} // namespace

ExternalDatabaseDumpRelay::ExternalDatabaseDumpRelay(const QString &backup)
    : m_backup(backup)
    , m_file(openBackup(backup))
{
    Ends dump = makePipe();
    Ends restore = makePipe();
    m_fromDump = std::move(dump.read);
    m_toRestore = std::move(restore.write);
    m_dumpOutput = std::make_shared<FileDescriptor>(std::move(dump.write));
    m_restoreInput = std::make_shared<FileDescriptor>(std::move(restore.read));
}

QCoro::Task<> ExternalDatabaseDumpRelay::run(QCoro::Task<> dumping, QCoro::Task<> restoring,
                                             std::function<void()> dumped)
{
    // Our copies go, so the programs alone hold the far ends.
    m_dumpOutput.reset();
    m_restoreInput.reset();
    auto work = [from = std::make_shared<FileDescriptor>(std::move(m_fromDump)),
                 to = std::make_shared<FileDescriptor>(std::move(m_toRestore)),
                 file = std::make_shared<FileDescriptor>(std::move(m_file)),
                 path = m_backup] { relayAll(std::move(*from), std::move(*to), std::move(*file), path); };
    QCoro::Task<> relaying = runInBackground(std::move(work), &relayPool());
    const Ending dump = co_await endingOf(std::move(dumping));
    if (!dump.failure && dumped) {
        dumped();
    }
    const Ending relay = co_await endingOf(std::move(relaying));
    const Ending restore = co_await endingOf(std::move(restoring));
    for (const Ending &ending : {relay, dump, restore}) {
        if (ending.failure) {
            std::rethrow_exception(ending.failure);
        }
    }
}

} // namespace kiv
