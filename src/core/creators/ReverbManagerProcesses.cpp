#include "core/creators/ReverbManager.h"

#include <chrono>

#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePort.h"

namespace kiv {

namespace {

constexpr int readinessAttempts = 80;
constexpr std::chrono::milliseconds readinessPause{100};

/// A process object outlives its map entry while a start still reads its output; the event
/// loop deletes it, because it may be the one whose exit report is running.
std::shared_ptr<SiteOwnedProcess> makeProcess()
{
    return std::shared_ptr<SiteOwnedProcess>(new SiteOwnedProcess, [](SiteOwnedProcess *process) {
        process->stop();
        process->deleteLater();
    });
}

} // namespace

QCoro::Task<> ReverbManager::start(ReverbInstance instance, bool automatically, CancellationToken cancel)
{
    const QUuid id = instance.id;
    WorkspaceCoexistence::require(m_context.root.path());
    cancel.throwIfCancelled();
    if (automatically && m_manuallyStopped.contains(id)) {
        throw CancellationError();
    }
    if (!automatically) {
        m_manuallyStopped.erase(id);
    }
    const std::optional<QUuid> revision = stopRevision(id);
    const ReverbInstance *current = stored(id);
    if (!current || !(*current == instance)) {
        throw KIVError(QStringLiteral("Reload the current Reverb server settings before starting it."));
    }
    if (isBusy(id)) {
        co_return;
    }
    m_starting.insert(id);

    QPointer<ReverbManager> self(this);
    std::shared_ptr<SiteOwnedProcess> process;
    try {
        QCoro::Task<PHPConfigurationProfile> preparing = prepareStart(instance, revision, cancel);
        const PHPConfigurationProfile profile = co_await std::move(preparing);
        process = launch(instance, profile);
        QCoro::Task<> listening = waitUntilListening(instance, process, cancel);
        co_await std::move(listening);
    } catch (...) {
        if (self) {
            abandonStart(id, process);
        }
        if (process) {
            process->stop();
        }
        throw;
    }
    setRunning(id, true);
    setLastError(std::nullopt);
    m_starting.erase(id);
}

std::optional<QUuid> ReverbManager::stopRevision(const QUuid &id) const
{
    const auto found = m_stopRevisions.find(id);
    return found != m_stopRevisions.end() ? std::optional<QUuid>(found->second) : std::nullopt;
}

QCoro::Task<PHPConfigurationProfile>
ReverbManager::prepareStart(ReverbInstance instance, std::optional<QUuid> revision, CancellationToken cancel)
{
    QPointer<ReverbManager> self(this);
    if (!SitePort::isAvailable(instance.port)) {
        throw KIVError(
            QStringLiteral("Port %1 is in use. Stop its owner or choose another port.").arg(instance.port));
    }
    const QString host = hostDirectory(instance.version, instance.php.version);
    if (!QFileInfo::exists(host + QStringLiteral("/vendor/autoload.php"))) {
        throw KIVError(QStringLiteral("The managed Reverb installation is missing. Install Reverb again."));
    }
    QCoro::Task<PHPConfigurationProfile> preparing =
        m_context.prepareConfiguration(instance.php.executablePath, cancel);
    PHPConfigurationProfile profile = co_await std::move(preparing);
    if (!self) {
        throw CancellationError();
    }
    if (profile.version != instance.php.version) {
        throw KIVError(QStringLiteral("This Reverb server's PHP version changed. Recreate it with the "
                                      "intended installed runtime."));
    }
    cancel.throwIfCancelled();
    const ReverbInstance *current = stored(instance.id);
    if (stopRevision(instance.id) != revision || !current || !(*current == instance)) {
        throw CancellationError(); // stopped, changed or removed while PHP was prepared
    }
    co_return profile;
}

std::shared_ptr<SiteOwnedProcess> ReverbManager::launch(const ReverbInstance &instance,
                                                        const PHPConfigurationProfile &profile)
{
    const QString host = hostDirectory(instance.version, instance.php.version);
    const QString configuration = configurationPath(instance);
    KIVPaths::ensureDirectory(QFileInfo(configuration).path());
    writePrivate(instance.encode(), configuration);
    EnvironmentMap environment = profile.environment();
    environment[QStringLiteral("KIV_REVERB_CONFIG")] = configuration;
    environment[QStringLiteral("APP_ENV")] = QStringLiteral("local");
    environment[QStringLiteral("APP_DEBUG")] = QStringLiteral("false");

    std::shared_ptr<SiteOwnedProcess> launched = makeProcess();
    const std::weak_ptr<SiteOwnedProcess> weakProcess = launched;
    QPointer<ReverbManager> self(this);
    const QUuid id = instance.id;
    const QString name = instance.name;
    launched->setOnExit([self, id, weakProcess, name](std::int32_t status) {
        const std::shared_ptr<SiteOwnedProcess> exited = weakProcess.lock();
        if (self && exited) {
            self->processExited(id, exited.get(), name, status);
        }
    });
    WorkspaceCoexistence::require(m_context.root.path());
    launched->start(SiteOwnedProcess::Launch{
        .executable = profile.executable,
        .arguments = {host + QStringLiteral("/artisan"), QStringLiteral("reverb:start"),
                      QStringLiteral("--host=127.0.0.1"), QStringLiteral("--port=%1").arg(instance.port),
                      QStringLiteral("--no-interaction"), QStringLiteral("--no-ansi")},
        .directory = host,
        .environment = environment,
        .removingEnvironment = {},
        .logPath = logPath(instance),
    });
    m_processes[id] = launched;
    return launched;
}

QCoro::Task<> ReverbManager::waitUntilListening(ReverbInstance instance,
                                                std::shared_ptr<SiteOwnedProcess> process,
                                                CancellationToken cancel)
{
    QPointer<ReverbManager> self(this);
    for (int attempt = 0; attempt < readinessAttempts; ++attempt) {
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        const auto registered = m_processes.find(instance.id);
        if (registered == m_processes.end() || registered->second != process || !process->isRunning()) {
            throw KIVError(QStringLiteral("Reverb could not start. ") +
                           lastCharacters(process->output(), 3000));
        }
        // Asked by connecting: a probe that listened on the port itself could take it from under
        // the server in the moment between its bind and its listen.
        if (SitePort::acceptsConnections(instance.port)) {
            co_return;
        }
        co_await QCoro::sleepFor(readinessPause);
    }
    throw KIVError(QStringLiteral("Reverb did not become ready. Open its log for details."));
}

void ReverbManager::abandonStart(const QUuid &id, const std::shared_ptr<SiteOwnedProcess> &process)
{
    if (process) {
        const auto registered = m_processes.find(id);
        if (registered != m_processes.end() && registered->second == process) {
            m_processes.erase(registered);
            setRunning(id, false);
        }
    }
    m_starting.erase(id);
}

void ReverbManager::processExited(const QUuid &id, const SiteOwnedProcess *process, const QString &name,
                                  std::int32_t status)
{
    const auto registered = m_processes.find(id);
    if (registered == m_processes.end() || registered->second.get() != process) {
        return; // a stopped or superseded run
    }
    m_processes.erase(registered);
    setRunning(id, false);
    if (status != 0) {
        setLastError(name + QStringLiteral(" stopped with status %1. Open its log for details.").arg(status));
    }
}

void ReverbManager::stop(const ReverbInstance &instance)
{
    const QUuid id = instance.id;
    m_stopRevisions[id] = QUuid::createUuid();
    m_manuallyStopped.insert(id);
    const auto registered = m_processes.find(id);
    if (registered != m_processes.end()) {
        const std::shared_ptr<SiteOwnedProcess> process = registered->second;
        m_processes.erase(registered);
        process->stop();
    }
    setRunning(id, false);
}

void ReverbManager::stopAll()
{
    const std::vector<ReverbInstance> instances = m_instances;
    for (const ReverbInstance &instance : instances) {
        stop(instance);
    }
}

QCoro::Task<> ReverbManager::restart(ReverbInstance instance, CancellationToken cancel)
{
    stop(instance);
    co_await SiteOwnedProcess::waitForPendingStops();
    cancel.throwIfCancelled();
    co_await start(std::move(instance), false, std::move(cancel));
}

QCoro::Task<> ReverbManager::startAutomatically(CancellationToken cancel)
{
    try {
        WorkspaceCoexistence::require(m_context.root.path());
    } catch (const KIVError &) {
        co_return;
    }
    if (m_didStartAutomatically || cancel.isCancelled()) {
        co_return;
    }
    m_didStartAutomatically = true;
    QPointer<ReverbManager> self(this);
    const std::vector<ReverbInstance> snapshot = m_instances;
    for (const ReverbInstance &instance : snapshot) {
        if (!self || !instance.autoStart || m_manuallyStopped.contains(instance.id)) {
            continue;
        }
        if (cancel.isCancelled()) {
            co_return;
        }
        try {
            co_await start(instance, true, cancel);
        } catch (const CancellationError &) {
            co_return;
        } catch (const std::exception &error) {
            if (self) {
                setLastError(instance.name + QStringLiteral(": ") + describeError(error));
            }
        }
    }
}

} // namespace kiv
