#include "core/foundation/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <QFile>
#include <QThreadPool>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SpawnSettings.h"
#include "core/foundation/SystemError.h"

namespace kiv::ProcessRunner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t bytesPerRead = 16'384;
constexpr auto gracePollInterval = std::chrono::milliseconds(25);

using Descriptor = FileDescriptor;

struct Pipe
{
    Descriptor readEnd;
    Descriptor writeEnd;

    static Pipe make()
    {
        int ends[2];
        // Close-on-exec so that no other child started meanwhile inherits our ends.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throwSystemError(errno, QStringLiteral("pipe"));
        }
        return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
    }
};

/// Keeps the last `limit` bytes of a stream in a ring, so a program that prints gigabytes costs
/// no more memory than the cap and no quadratic copying.
class OutputTail
{
public:
    explicit OutputTail(qsizetype limit)
        : m_limit(limit)
    {}

    void append(const char *bytes, qsizetype count)
    {
        if (count >= m_limit) {
            m_data = QByteArray(bytes + count - m_limit, m_limit);
            m_start = 0;
            return;
        }
        if (m_data.size() < m_limit) {
            const qsizetype fitting = std::min(count, m_limit - m_data.size());
            m_data.append(bytes, fitting);
            bytes += fitting;
            count -= fitting;
        }
        while (count > 0) {
            const qsizetype piece = std::min(count, m_limit - m_start);
            std::copy_n(bytes, piece, m_data.data() + m_start);
            m_start = (m_start + piece) % m_limit;
            bytes += piece;
            count -= piece;
        }
    }

    QString text() const
    {
        const QByteArray ordered = m_start == 0 ? m_data : m_data.mid(m_start) + m_data.left(m_start);
        return QString::fromUtf8(ordered);
    }

private:
    qsizetype m_limit;
    QByteArray m_data;
    qsizetype m_start = 0;
};

/// One output stream of the child: its non-blocking read end and what is kept of it.
struct OutputStream
{
    Descriptor readEnd;
    OutputTail tail;
    bool atEnd = false;
};

/// Everything a run shares between the awaiting coroutine, the cancellation callback and the
/// worker thread. Owned jointly, so a worker outliving its caller touches nothing freed.
struct RunState
{
    Request request;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> timedOut = false;
    Descriptor wakeUp; // an eventfd-like pipe: cancellation writes, the worker polls
    Descriptor wakeUpWriter;
};

QThreadPool &processPool()
{
    // Each run occupies its worker until the program exits; the global pool (one thread per
    // core) would let two slow programs starve every other piece of background work.
    static QThreadPool *pool = ProgramExit::lifelongPool(256, std::chrono::seconds(10));
    return *pool;
}

void drain(OutputStream &stream, const std::function<void(const QByteArray &)> &onOutput)
{
    if (stream.atEnd) {
        return;
    }
    char buffer[bytesPerRead];
    for (;;) {
        const ssize_t count = read(stream.readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            stream.tail.append(buffer, count);
            if (onOutput) {
                onOutput(QByteArray(buffer, count));
            }
        } else if (count == 0) {
            stream.atEnd = true;
            return;
        } else if (errno != EINTR) {
            return; // would block: nothing more for now
        }
    }
}

/// Waits for readable output, the child's exit or a wake-up, at most `wait`; drains what came.
void pollOnce(OutputStream &out, OutputStream &err, int childDescriptor, int wakeUp, Clock::duration wait,
              const std::function<void(const QByteArray &)> &onOutput)
{
    pollfd watched[4] = {
        {out.atEnd ? -1 : out.readEnd.get(), POLLIN, 0},
        {err.atEnd ? -1 : err.readEnd.get(), POLLIN, 0},
        {childDescriptor, POLLIN, 0},
        {wakeUp, POLLIN, 0},
    };
    const auto milliseconds =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero()));
    const int ready =
        poll(watched, 4, static_cast<int>(std::min<std::int64_t>(milliseconds.count(), 60'000)));
    if (ready <= 0) {
        return;
    }
    if (watched[0].revents != 0) {
        drain(out, onOutput);
    }
    if (watched[1].revents != 0) {
        drain(err, onOutput);
    }
}

bool hasExited(pid_t pid)
{
    siginfo_t info{};
    // WNOWAIT leaves the exit status to be collected at the end; a zombie has exited.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

void signalAlive(const std::vector<OwnedCommandChildren::Identity> &processes, int signal)
{
    // Deepest generation first, so a parent cannot restart a child it just lost.
    for (auto process = processes.rbegin(); process != processes.rend(); ++process) {
        // Checked and signalled through one process descriptor: a number given out again between
        // a check and a plain kill() would name another process.
        process->signalIfAlive(signal);
    }
}

/// TERM to the whole tree, a grace period for a clean exit, then KILL to whatever still runs.
void stopProcessTree(pid_t pid, OutputStream &out, OutputStream &err, const RunState &state)
{
    const std::vector<OwnedCommandChildren::Identity> descendants = OwnedCommandChildren::snapshot(pid);
    signalAlive(descendants, SIGTERM);
    // Our own unreaped child cannot have its number reused, so plain kill() is safe here.
    kill(pid, SIGTERM);
    const auto graceEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(stopGracePeriod));
    while (Clock::now() < graceEnd) {
        const bool treeGone =
            hasExited(pid) && std::none_of(descendants.begin(), descendants.end(),
                                           [](const auto &process) { return process.isAlive(); });
        if (treeGone) {
            break;
        }
        // Keep reading while waiting: a program flushing its output on TERM must not block.
        pollOnce(out, err, -1, -1, gracePollInterval, state.request.onOutput);
    }
    signalAlive(descendants, SIGKILL);
    if (!hasExited(pid)) {
        kill(pid, SIGKILL);
    }
}

/// Writes the whole input at once; it fits the pipe's buffer, so this never blocks. A program
/// that closed its input early must not end the run, so SIGPIPE is held back for this thread
/// and a write error is ignored.
void writeInput(Descriptor &writeEnd, const QByteArray &input)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool broken = false;
    qsizetype written = 0;
    while (written < input.size()) {
        const ssize_t count = write(writeEnd.get(), input.constData() + written, input.size() - written);
        if (count > 0) {
            written += count;
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            broken = errno == EPIPE;
            break;
        }
    }
    writeEnd.reset();
    if (broken) {
        const timespec noWait{};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Descriptor takeDescriptor(std::shared_ptr<FileDescriptor> &shared)
{
    Descriptor taken;
    if (shared) {
        taken = std::move(*shared);
        shared.reset();
    }
    return taken;
}

/// The input file, opened without following a link at the last step and without waiting for
/// a writer of a named pipe; anything but a regular file is refused.
Descriptor openInputFile(const QString &path)
{
    Descriptor file(
        open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(QStringLiteral("The command input is not a regular file."));
    }
    // The program reads with the ordinary blocking semantics.
    fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

/// Standard input from `input` (nothing: /dev/null), output and errors into the pipes' write
/// ends, the working folder `directory` unless it is null, and nothing else of ours.
void setUpStreams(SpawnSettings &settings, int input, int output, int errors, const char *directory)
{
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&settings.actions, input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&settings.actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, errors, STDERR_FILENO);
    if (directory != nullptr) {
        posix_spawn_file_actions_addchdir_np(&settings.actions, directory);
    }
    // Nothing of ours beyond the three standard streams reaches the child, even a descriptor
    // some library opened without close-on-exec (a listener, the control socket).
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
}

/// Starts the request's program with its arguments and environment; throws CancellationError
/// when the run was cancelled first.
pid_t spawnProgram(const Request &request, const SpawnSettings &settings, const RunState &state)
{
    std::vector<QByteArray> argumentTexts{QFile::encodeName(request.executable)};
    for (const QString &argument : request.arguments) {
        argumentTexts.push_back(argument.toUtf8());
    }
    std::vector<QByteArray> environmentTexts = environmentEntries(adjustedEnvironment(
        KIVPaths::processEnvironment(), request.environment, request.removingEnvironment));
    std::vector<char *> argv = nullTerminatedPointers(argumentTexts);
    std::vector<char *> envp = nullTerminatedPointers(environmentTexts);

    if (state.cancelled) {
        throw CancellationError();
    }
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, argumentTexts.front().constData(), &settings.actions,
                                       &settings.attributes, argv.data(), envp.data());
    if (spawnError != 0) {
        throwSystemError(spawnError, request.executable);
    }
    return pid;
}

/// Reads the child's output until it exits; false when the run was cancelled or timed out first.
bool readUntilExit(pid_t pid, const Descriptor &child, OutputStream &out, OutputStream &err, RunState &state)
{
    const Request &request = state.request;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(request.timeout, shortestTimeout)));
    while (!hasExited(pid)) {
        if (state.cancelled || Clock::now() >= deadline) {
            return false;
        }
        // Without a pidfd the exit is noticed on the next short poll.
        const Clock::duration wait =
            child.isOpen() ? deadline - Clock::now()
                           : std::min<Clock::duration>(deadline - Clock::now(), gracePollInterval);
        pollOnce(out, err, child.get(), state.wakeUp.get(), wait, request.onOutput);
    }
    return true;
}

ProcessResult runToCompletion(const std::shared_ptr<RunState> &state)
{
    // Taken over from the request, so every way out of here closes them.
    Descriptor borrowedInput = takeDescriptor(state->request.standardInputPipe);
    Descriptor borrowedOutput = takeDescriptor(state->request.standardOutputPipe);
    const Request &request = state->request;
    const qsizetype limit =
        static_cast<qsizetype>(std::clamp(request.outputLimit, smallestOutputLimit, largestOutputLimit));
    Pipe outPipe = Pipe::make();
    Pipe errPipe = Pipe::make();
    std::optional<Pipe> inPipe;
    if (request.standardInput) {
        inPipe = Pipe::make();
    }
    Descriptor inFile;
    if (request.standardInputFile) {
        inFile = openInputFile(*request.standardInputFile);
    } else if (borrowedInput.isOpen()) {
        inFile = std::move(borrowedInput);
    }

    SpawnSettings settings;
    const int input = inPipe ? inPipe->readEnd.get() : inFile.isOpen() ? inFile.get() : -1;
    const int output = borrowedOutput.isOpen() ? borrowedOutput.get() : outPipe.writeEnd.get();
    const QByteArray directory = request.directory ? QFile::encodeName(*request.directory) : QByteArray();
    setUpStreams(settings, input, output, errPipe.writeEnd.get(),
                 request.directory ? directory.constData() : nullptr);
    const pid_t pid = spawnProgram(request, settings, *state);
    outPipe.writeEnd.reset();
    errPipe.writeEnd.reset();
    inFile.reset();
    borrowedOutput.reset();
    if (inPipe) {
        inPipe->readEnd.reset();
    }
    Descriptor child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    OutputStream out{std::move(outPipe.readEnd), OutputTail(limit)};
    OutputStream err{std::move(errPipe.readEnd), OutputTail(limit)};
    fcntl(out.readEnd.get(), F_SETFL, O_NONBLOCK);
    fcntl(err.readEnd.get(), F_SETFL, O_NONBLOCK);

    if (inPipe) {
        writeInput(inPipe->writeEnd, *request.standardInput);
    }

    if (!readUntilExit(pid, child, out, err, *state)) {
        state->timedOut = !state->cancelled;
        stopProcessTree(pid, out, err, *state);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    drain(out, request.onOutput);
    drain(err, request.onOutput);
    const std::int32_t exitCode = WIFEXITED(status)     ? WEXITSTATUS(status)
                                  : WIFSIGNALED(status) ? WTERMSIG(status)
                                                        : status;
    return ProcessResult{exitCode, out.tail.text(), err.tail.text(),
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

} // namespace

QCoro::Task<ProcessResult> run(Request request, CancellationToken cancel)
{
    Q_ASSERT((request.standardInput ? 1 : 0) + (request.standardInputFile ? 1 : 0) +
                     (request.standardInputPipe ? 1 : 0) <=
                 1 &&
             "one source of standard input");
    if (request.standardInput && request.standardInput->size() > largestStandardInput) {
        throw KIVError(QStringLiteral("Command input exceeds the 8 KB limit."));
    }
    const double callerTimeout = request.timeout;
    auto state = std::make_shared<RunState>();
    state->request = std::move(request);
    Pipe wakeUp = Pipe::make();
    fcntl(wakeUp.writeEnd.get(), F_SETFL, O_NONBLOCK);
    state->wakeUp = std::move(wakeUp.readEnd);
    state->wakeUpWriter = std::move(wakeUp.writeEnd);

    // The registration outlives the worker's use of the wake-up pipe: it is dropped only after
    // the worker has returned.
    const CancellationToken::Registration registration = cancel.onCancel([state] {
        state->cancelled = true;
        const char signal = 1;
        [[maybe_unused]] const ssize_t ignored = write(state->wakeUpWriter.get(), &signal, 1);
    });

    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md. A closure destroyed twice
    // here released the run's state while the frame still used it.
    auto work = [state] { return runToCompletion(state); };
    ProcessResult result = co_await runInBackground(std::move(work), &processPool());
    // A cancellation wins even over a program that had already ended by itself.
    if (state->cancelled || cancel.isCancelled()) {
        throw CancellationError();
    }
    if (state->timedOut) {
        throw KIVError(QStringLiteral("The command took longer than %1 seconds and was stopped.")
                           .arg(static_cast<std::int64_t>(callerTimeout)));
    }
    co_return result;
}

} // namespace kiv::ProcessRunner
