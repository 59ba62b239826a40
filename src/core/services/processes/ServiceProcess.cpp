#include "core/services/processes/ServiceProcess.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <QFileInfo>

#include "core/foundation/SystemError.h"
#include "core/services/processes/ServiceLogWriter.h"

namespace kiv {

namespace {

struct Switch
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

[[noreturn]] void failChild(const char *what)
{
    const int error = errno;
    static const char prefix[] = "KIV could not prepare the server process: ";
    ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ::write(STDERR_FILENO, what, std::strlen(what));
    const char *reason = ::strerrordesc_np(error);
    if (reason != nullptr) {
        ::write(STDERR_FILENO, ": ", 2);
        ::write(STDERR_FILENO, reason, std::strlen(reason));
    }
    ::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

/// Runs in the forked child before exec.
void prepareChild(const std::optional<Switch> &change, int parentDeathSignal, pid_t parent)
{
    // A session of its own: a terminal's interrupt never reaches the server, and its whole group
    // can be told apart from the app's.
    ::setsid();
    if (change) {
        if (::setgroups(change->groups.size(), change->groups.data()) != 0 ||
            ::setresgid(change->gid, change->gid, change->gid) != 0 ||
            ::setresuid(change->uid, change->uid, change->uid) != 0) {
            failChild("changing to the service account");
        }
    }
    // After the change of user, which clears it: when the app dies without stopping the server,
    // the server is asked to shut down cleanly rather than live on unowned. An app that died
    // before this line can no longer send it, so the start ends here instead.
    if (::prctl(PR_SET_PDEATHSIG, parentDeathSignal) != 0) {
        failChild("tying the server to KIV");
    }
    if (::getppid() != parent) {
        errno = ESRCH;
        failChild("tying the server to KIV");
    }
}

} // namespace

ServiceProcess::ServiceProcess(std::shared_ptr<ServiceLogWriter> log, QObject *parent)
    : QObject(parent)
    , m_log(std::move(log))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setInputChannelMode(QProcess::ManagedInputChannel);
    m_process.setStandardInputFile(QProcess::nullDevice());
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &ServiceProcess::forwardOutput);
    connect(&m_process, &QProcess::finished, this, [this](int exitCode) { finish(exitCode); });
}

ServiceProcess::~ServiceProcess()
{
    clearLogHandler();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
}

void ServiceProcess::start(const Launch &launch)
{
    const QFileInfo program(launch.executable);
    if (!program.isFile() || !program.isExecutable()) {
        throwSystemError(program.exists() ? EACCES : ENOENT, launch.executable);
    }
    QStringList environment;
    for (const auto &[name, value] : launch.environment) {
        environment << name + u'=' + value;
    }
    m_process.setEnvironment(environment);
    std::optional<Switch> change;
    if (launch.account) {
        change = Switch{.uid = launch.account->uid,
                        .gid = launch.account->gid,
                        .groups = ServiceAccount::groups(*launch.account)};
    }
    // Only system calls run in the forked child: the app has other threads, whose locks a fork
    // leaves held.
    m_process.setChildProcessModifier([change, signal = launch.parentDeathSignal, parent = ::getpid()] {
        prepareChild(change, signal, parent);
    });
    m_process.setWorkingDirectory(launch.directory);
    m_process.setProgram(launch.executable);
    m_process.setArguments(launch.arguments);
    m_process.start(QIODevice::ReadOnly);
    // The fork and exec are over within milliseconds; only their outcome is awaited here.
    if (!m_process.waitForStarted(10'000)) {
        throwSystemError(ENOEXEC, launch.executable + QStringLiteral(" (") + m_process.errorString() + u')');
    }
}

bool ServiceProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

std::int32_t ServiceProcess::pid() const
{
    return static_cast<std::int32_t>(m_process.processId());
}

std::vector<OwnedCommandChildren::Identity> ServiceProcess::descendants() const
{
    return isRunning() ? OwnedCommandChildren::snapshot(pid())
                       : std::vector<OwnedCommandChildren::Identity>{};
}

void ServiceProcess::terminate()
{
    m_process.terminate();
}

void ServiceProcess::kill()
{
    m_process.kill();
}

bool ServiceProcess::waitForExit(int milliseconds)
{
    return !isRunning() || m_process.waitForFinished(milliseconds) || !isRunning();
}

void ServiceProcess::clearLogHandler()
{
    m_log.reset();
}

void ServiceProcess::forwardOutput()
{
    const QByteArray chunk = m_process.readAllStandardOutput();
    if (m_log) {
        m_log->append(chunk);
    }
}

void ServiceProcess::finish(int exitCode)
{
    forwardOutput();
    m_status = exitCode;
    if (m_announcesExit) {
        m_announcesExit = false;
        Q_EMIT exited(exitCode);
    }
}

} // namespace kiv
