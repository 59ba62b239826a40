#include "core/serving/SiteOwnedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <qcoro/qcorotimer.h>

#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SystemError.h"
#include "core/serving/PendingCleanups.h"
#include "core/serving/SiteChildProcess.h"

namespace kiv {

namespace {

using OwnedCommandChildren::Identity;

/// Time the program and its descendants get to end by themselves before they are killed.
constexpr auto stopGracePeriod = std::chrono::milliseconds(750);
/// How long a stop waits for a killed program to be gone before it gives up on it.
constexpr auto exitWaitAfterKill = std::chrono::milliseconds(2'000);
constexpr qsizetype bytesPerRead = 65'536;
/// Reads per wake-up, so a program that writes without pause cannot hold the event loop.
constexpr int readsPerWakeUp = 16;

PendingCleanups &pendingStops()
{
    // Never destroyed: stops may still be pending while the program exits.
    static auto *stops = new PendingCleanups;
    return *stops;
}

/// Removes the program's note once nothing of it runs any more.
struct RecordRemoval
{
    QString folder;
    std::optional<OwnedProcessRecord::Recorded> recorded;

    void operator()() const
    {
        if (recorded) {
            OwnedProcessRecord::remove(folder, *recorded);
        }
    }
};

QCoro::Task<> forceAfterGrace(std::shared_ptr<SiteChildProcess> child, std::vector<Identity> kept,
                              RecordRemoval removeRecord, std::function<void()> closeOwner)
{
    // The keeper exits once nothing below it runs, so its end closes the grace period early.
    co_await child->waitForExit(stopGracePeriod);
    for (const Identity &identity : kept) {
        identity.signalIfAlive(SIGKILL);
    }
    if (child->isRunning()) {
        child->signal(SIGKILL);
    }
    co_await child->waitForExit(exitWaitAfterKill);
    // Whatever the program started during the grace period, or left behind in its session when
    // it died, goes too: nothing of a stopped site may outlive its stop.
    child->killMembers();
    child->reap();
    // A killed process leaves the process table a moment after its signal, later still on a busy
    // machine; the stop is over only when the descendants it found are gone.
    const auto deadline = std::chrono::steady_clock::now() + exitWaitAfterKill;
    while (std::ranges::any_of(kept, [](const Identity &identity) { return identity.isAlive(); }) &&
           std::chrono::steady_clock::now() < deadline) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    removeRecord();
    closeOwner();
}

} // namespace

SiteOwnedProcess::SiteOwnedProcess(QObject *parent)
    : QObject(parent)
{}

SiteOwnedProcess::~SiteOwnedProcess()
{
    stop();
    close();
}

void SiteOwnedProcess::setOnOutput(std::function<void(const QString &)> onOutput)
{
    m_onOutput = std::move(onOutput);
}

void SiteOwnedProcess::setOnExit(std::function<void(std::int32_t)> onExit)
{
    m_onExit = std::move(onExit);
}

void SiteOwnedProcess::setRecordFolder(QString folder)
{
    m_recordFolder = std::move(folder);
}

void SiteOwnedProcess::start(const Launch &launch)
{
    Q_ASSERT(!m_child && "one object launches one program");
    KIVPaths::ensureDirectory(QFileInfo(launch.logPath).absolutePath());
    FileDescriptor log(::open(QFile::encodeName(launch.logPath).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log.isOpen()) {
        throwSystemError(errno, launch.logPath);
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throwSystemError(errno, QStringLiteral("pipe"));
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

    SiteChildProcess::Spawn spawn;
    spawn.executable = QFile::encodeName(launch.executable);
    for (const QString &argument : launch.arguments) {
        spawn.arguments.push_back(argument.toUtf8());
    }
    spawn.environment = environmentEntries(
        adjustedEnvironment(KIVPaths::processEnvironment(), launch.environment, launch.removingEnvironment));
    if (launch.directory) {
        spawn.directory = QFile::encodeName(*launch.directory);
    }
    spawn.output = writeEnd.get();
    spawn.account = launch.account;
    m_child = SiteChildProcess::spawn(spawn);
    if (!m_recordFolder.isEmpty()) {
        m_recorded = OwnedProcessRecord::write(m_recordFolder, m_child->pid(), ::getpid());
    }

    m_log = std::move(log);
    m_outputPipe = std::move(readEnd);
    m_outputNotifier = new QSocketNotifier(m_outputPipe.get(), QSocketNotifier::Read, this);
    connect(m_outputNotifier, &QSocketNotifier::activated, this, &SiteOwnedProcess::readOutput);
    connect(m_child.get(), &SiteChildProcess::exited, this, &SiteOwnedProcess::childExited);
}

void SiteOwnedProcess::readOutput()
{
    QPointer<SiteOwnedProcess> self(this);
    char buffer[bytesPerRead];
    for (int round = 0; round < readsPerWakeUp && m_outputPipe.isOpen(); ++round) {
        const ssize_t count = ::read(m_outputPipe.get(), buffer, sizeof buffer);
        if (count > 0) {
            takeOutput(buffer, count);
            if (!self) {
                return;
            }
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if ((count == 0 || errno != EAGAIN) && m_outputNotifier != nullptr) {
            // The end of the output (every writer closed it): nothing more will come.
            m_outputNotifier->setEnabled(false);
        }
        return;
    }
}

void SiteOwnedProcess::takeOutput(const char *bytes, qsizetype count)
{
    if (m_log.isOpen()) {
        try {
            m_log.writeAll(QByteArrayView(bytes, count), QString());
        } catch (const std::exception &) {
            // A full disk must not stop the output from reaching the tail and the owner.
        }
    }
    // One decoder for the whole stream: a character whose bytes two reads split is not garbled.
    const QString chunk = m_decoder.decode(QByteArrayView(bytes, count));
    m_output.append(chunk);
    // Trimmed only now and then: counting characters is linear, and the cut keeps at least
    // `outputTailLength` code units, so each trim is paid for by as many new ones.
    if (m_output.size() > 2 * outputTailLength) {
        m_output = lastCharacters(m_output, outputTailLength);
    }
    if (m_onOutput) {
        const auto onOutput = m_onOutput; // the callback may stop us, which clears m_onOutput
        onOutput(chunk);
    }
}

void SiteOwnedProcess::childExited(std::int32_t status)
{
    QPointer<SiteOwnedProcess> self(this);
    readOutput(); // the owner quotes the output's end, so take what the program wrote last
    if (!self || !m_onExit) {
        return;
    }
    const auto onExit = m_onExit;
    onExit(status);
}

void SiteOwnedProcess::stop()
{
    m_onExit = nullptr;
    m_onOutput = nullptr;
    if (!m_child) {
        close();
        return;
    }
    std::shared_ptr<SiteChildProcess> child = m_child;
    std::vector<Identity> kept = child->members();
    RecordRemoval removeRecord{m_recordFolder, std::exchange(m_recorded, std::nullopt)};
    if (!child->isRunning() && kept.empty()) {
        child->reap();
        removeRecord();
        close();
        return;
    }
    // The deepest generation first, so that no parent sees its child end and starts another.
    for (auto identity = kept.rbegin(); identity != kept.rend(); ++identity) {
        identity->signalIfAlive(SIGTERM);
    }
    if (child->isRunning()) {
        child->signal(SIGTERM);
    }
    QPointer<SiteOwnedProcess> owner(this);
    pendingStops().track(forceAfterGrace(std::move(child), std::move(kept), std::move(removeRecord), [owner] {
        if (owner) {
            owner->close();
        }
    }));
}

void SiteOwnedProcess::close()
{
    delete m_outputNotifier;
    m_outputNotifier = nullptr;
    m_outputPipe.reset();
    m_log.reset();
}

QString SiteOwnedProcess::output() const
{
    return lastCharacters(m_output, outputTailLength);
}

bool SiteOwnedProcess::isRunning() const
{
    return m_child && m_child->isRunning();
}

std::optional<std::int32_t> SiteOwnedProcess::processId() const
{
    if (!m_child) {
        return std::nullopt;
    }
    return m_child->pid();
}

std::vector<pid_t> SiteOwnedProcess::processTree() const
{
    std::vector<pid_t> tree;
    if (!m_child) {
        return tree;
    }
    if (m_child->isRunning()) {
        tree.push_back(m_child->pid());
    }
    for (const Identity &member : m_child->members()) {
        tree.push_back(member.pid);
    }
    return tree;
}

QCoro::Task<> SiteOwnedProcess::waitForPendingStops()
{
    co_await pendingStops().waitUntilEmpty();
}

bool SiteOwnedProcess::hasPendingStops()
{
    return !pendingStops().isEmpty();
}

} // namespace kiv
