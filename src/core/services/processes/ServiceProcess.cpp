#include "core/services/processes/ServiceProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <QFileInfo>

#include "core/foundation/SystemError.h"
#include "core/services/processes/ServiceLogWriter.h"

namespace kiv {

ServiceProcess::ServiceProcess(std::shared_ptr<ServiceLogWriter> log, QObject *parent)
    : QObject(parent)
    , m_log(std::move(log))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setInputChannelMode(QProcess::ManagedInputChannel);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // A session of its own: a terminal's interrupt never reaches the server, and its whole
    // group can be told apart from the app's. When the app itself dies without stopping it, the
    // server is asked to shut down cleanly rather than live on unowned.
    m_process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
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
