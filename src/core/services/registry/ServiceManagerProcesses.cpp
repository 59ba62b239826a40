#include "core/services/registry/ServiceManager.h"

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QPointer>
#include <QScopeGuard>

#include <qcoro/qcorotimer.h>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessExamination.h"
#include "core/foundation/RunCompletion.h"
#include "core/services/engines/ServiceEngine.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/MariaDBAccounts.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceAccountAccess.h"
#include "core/services/processes/ServiceFailureExcerpt.h"
#include "core/services/processes/ServiceLogWriter.h"
#include "core/services/processes/ServiceOwnProcesses.h"
#include "core/services/processes/ServiceProcess.h"
#include "core/services/processes/ServiceReadiness.h"
#include "core/services/processes/ServiceServerRecord.h"
#include "core/services/registry/ServiceRuntimeUpdater.h"

namespace kiv {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

constexpr auto readinessLimit = 25s;
constexpr auto readinessPoll = 200ms;
/// A first start's server is probed at the engine's pace: it answers the moment it is through its
/// start, and nobody has been told of it yet.
constexpr auto engineReadinessPoll = 10ms;
constexpr auto serverGrace = 8s;
constexpr auto serverPoll = 50ms;
constexpr auto descendantGrace = 2s;
constexpr auto descendantPoll = 25ms;
constexpr auto finalPoll = 20ms;

constexpr auto leftoverGrace = 30s;
constexpr auto leftoverPoll = 100ms;
/// How long a killed leftover server and its children may take to end.
constexpr auto leftoverKillLimit = 10s;
/// How long an ended leftover server may stay in the process table before its new parent reaps it.
constexpr auto leftoverReapLimit = 5s;

/// The signal of an engine's clean shutdown that does not wait for its clients: PostgreSQL's
/// SIGTERM would wait for every session to end.
int shutdownSignal(ServiceKind kind)
{
    return kind == ServiceKind::postgresql ? SIGINT : SIGTERM;
}

bool anyAlive(const std::vector<OwnedCommandChildren::Identity> &processes)
{
    return std::any_of(processes.begin(), processes.end(),
                       [](const OwnedCommandChildren::Identity &process) { return process.isAlive(); });
}

/// Kills `root` after stopping its whole tree, and the tree with it; what the tree holds now is
/// added to `descendants`. A server killed while it forks (PostgreSQL restarting its children
/// after one failed) would otherwise leave children that no earlier snapshot names, holding
/// the port and the data folder after the server is gone.
void killTree(const OwnedCommandChildren::Identity &root,
              std::vector<OwnedCommandChildren::Identity> &descendants)
{
    const std::vector<OwnedCommandChildren::Identity> frozen = OwnedCommandChildren::freeze(root);
    root.signalIfAlive(SIGKILL);
    for (auto child = frozen.rbegin(); child != frozen.rend(); ++child) {
        child->signalIfAlive(SIGKILL);
    }
    for (const OwnedCommandChildren::Identity &child : frozen) {
        if (std::find(descendants.begin(), descendants.end(), child) == descendants.end()) {
            descendants.push_back(child);
        }
    }
}

/// `killTree` for a server this run of KIV launched.
void killTree(ServiceProcess &process, std::vector<OwnedCommandChildren::Identity> &descendants)
{
    if (const auto entry = OwnedCommandChildren::processEntry(process.pid())) {
        killTree(entry->identity, descendants);
    }
    process.kill();
}

/// What a server that has ended leaves that nothing reads again: its record in the instance
/// folder and, when empty, its socket folder.
void removeEndedServerFiles(const QString &instanceFolder, const ServiceInstance &instance)
{
    ServiceServerRecord::remove(instanceFolder);
    ServiceLaunch::removeSocketDirectoryIfEmpty(instance);
}

} // namespace

QString PostgresAuthPolicy::contents(const QString &managedUsername) const
{
    QString name = managedUsername;
    name = u'"' + name.replace(u'"', u"\"\""_s) + u'"';
    QStringList lines = {
        u"# KIV management is local. Imported accounts retain the original authentication policy."_s};
    lines << PostgresRoles::superuserRules(managedUsername);
    lines << QStringList{
        u"local all "_s + name + u" trust"_s,
        u"host all "_s + name + u" 127.0.0.1/32 trust"_s,
        u"host all "_s + name + u" ::1/128 trust"_s,
    };
    lines << carriedRules << u"local all all reject"_s << u"host all all 127.0.0.1/32 reject"_s
          << u"host all all ::1/128 reject"_s;
    return lines.join(u'\n') + u'\n';
}

QString ServiceManager::logPath(const ServiceInstance &instance) const
{
    return directory(instance) + u"/service.log"_s;
}

QString ServiceManager::logs(const ServiceInstance &instance) const
{
    return ServiceLogWriter::tail(logPath(instance));
}

std::optional<std::int32_t> ServiceManager::processID(const ServiceInstance &instance) const
{
    const auto found = m_processes.find(instance.id);
    if (found == m_processes.end() || !found->second->isRunning()) {
        return std::nullopt;
    }
    return found->second->pid();
}

ServiceLaunchConfiguration ServiceManager::launchConfiguration(const ServiceInstance &instance) const
{
    return ServiceLaunch::configuration(m_context.root, instance, secret(instance));
}

QString ServiceManager::requiredVersion(const ServiceInstance &instance) const
{
    const QString folder = directory(instance);
    try {
        if (const auto record =
                ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)) {
            const ServiceRuntimeBinding binding = record->get<ServiceRuntimeBinding>();
            if (binding.kind == instance.kind) {
                return binding.compatibilityLine;
            }
        }
    } catch (const std::exception &) {
    }
    const bool sql = instance.kind == ServiceKind::mysql || instance.kind == ServiceKind::mariaDB ||
                     instance.kind == ServiceKind::postgresql;
    if (instance.version == u"Default" && sql) {
        try {
            if (const auto record = ServiceRuntimeRecordStore::read(ServiceEngine::recordName, folder)) {
                const ServiceEngine::Record engine = record->get<ServiceEngine::Record>();
                if (engine.kind == instance.kind && !engine.compatibilityLine.isEmpty()) {
                    return engine.compatibilityLine;
                }
            }
        } catch (const std::exception &) {
        }
    }
    return instance.version;
}

bool ServiceManager::isCurrent(const QUuid &instance, const QUuid &generation) const
{
    const auto found = m_generations.find(instance);
    return found != m_generations.end() && found->second == generation;
}

namespace {

/// The server's command line and environment, as the service account's where one is needed (the
/// server process changes to that account itself, see ServiceProcess).
ServiceAccount::Command launchCommand(const ServiceInstance &instance, const QString &binary,
                                      const QString &dataFolder, ServiceLaunchConfiguration configuration,
                                      const std::optional<ServiceAccount::Identity> &account)
{
    if (account) {
        configuration.arguments = ServiceAccount::serverArguments(instance.kind, configuration.arguments,
                                                                  ServiceLaunch::socketDirectory(instance));
    }
    EnvironmentMap own = configuration.environment;
    if (instance.kind == ServiceKind::postgresql) {
        for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(binary)) {
            own[name] = value;
        }
    }
    EnvironmentMap environment = ServiceLaunch::engineEnvironment(instance, dataFolder, own);

    if (account) {
        environment = ServiceAccount::environment(*account, std::move(environment));
    }
    return {
        .executable = binary, .arguments = configuration.arguments, .environment = std::move(environment)};
}

} // namespace

QCoro::Task<> ServiceManager::launchPreparedRuntime(ServiceInstance instance, QString binary,
                                                    QUuid generation, bool finishingMaintenance,
                                                    CancellationToken cancel,
                                                    std::optional<QString> stagedData)
{
    if (!finishingMaintenance) {
        coexistenceGuard();
    }
    const QString data = directory(instance) + u"/data"_s;
    QPointer<ServiceManager> self(this);
    if (stagedData) {
        // Only a folder the initialiser completed is moved into place, and it is the data from then
        // on: a crash before the rename leaves the staging folder, which the next start removes,
        // and the untouched empty data folder; one after it, a whole data folder that the engine
        // recovers at its next start like any other.
        cancel.throwIfCancelled();
        if (!isCurrent(instance.id, generation)) {
            throw CancellationError();
        }
        auto moving = [staged = *stagedData, data] { ServiceInstanceFolder::moveStagedData(staged, data); };
        co_await runInBackground(std::move(moving)); // named first: g++ 12, see docs/DEVELOPING.md
        if (!self) {
            throw CancellationError();
        }
    }
    QCoro::Task<> launching = launchServer(instance, binary, generation, cancel,
                                           stagedData ? ReadinessPace::engine : ReadinessPace::settled);
    co_await std::move(launching);
    if (instance.kind == ServiceKind::postgresql) {
        // Before anyone is told the server runs: its loopback role may not be its superuser.
        co_await PostgresRoles::secure(instance, binary, cancel);
    } else if (instance.kind == ServiceKind::mariaDB) {
        co_await MariaDBAccounts::secure(instance, binary, m_context.root, cancel);
    }
}

QCoro::Task<> ServiceManager::flushStagedData(ServiceKind kind, std::optional<QString> stagedData)
{
    if (!stagedData || kind == ServiceKind::postgresql) {
        co_return;
    }
    auto flushing = [staged = *stagedData] { ServiceInstanceFolder::flushToDisk(staged); };
    co_await runInBackground(std::move(flushing)); // named first: g++ 12, see docs/DEVELOPING.md
}

QCoro::Task<> ServiceManager::launchServer(ServiceInstance instance, QString binary, QUuid generation,
                                           CancellationToken cancel, ReadinessPace pace)
{
    const QUuid id = instance.id;
    const QString folder = directory(instance);
    const QString dataFolder = folder + u"/data"_s;
    // As root, a server that refuses root runs as the service account, reaching only its own folders.
    const std::optional<ServiceAccount::Identity> account = ServiceAccount::required(instance.kind);
    if (account) {
        auto preparing = [root = m_context.root, instance, binary, identity = *account] {
            ServiceAccountAccess::prepare(root, instance, binary, identity);
        };
        co_await runInBackground(std::move(preparing));
    } else if (ServiceLaunch::usesSocketDirectory(instance.kind)) {
        // Made again for every launch: the first start's initialiser ran before this one, and a
        // server's end removes the folder it left empty.
        ServiceLaunch::ensureSocketDirectory(ServiceLaunch::socketDirectory(instance));
    }
    ServiceLaunchConfiguration configuration =
        ServiceLaunch::configuration(m_context.root, instance, secret(instance));
    ServiceAccount::Command command =
        launchCommand(instance, binary, dataFolder, std::move(configuration), account);
    auto log = std::make_shared<ServiceLogWriter>(logPath(instance));
    auto process = std::make_shared<ServiceProcess>(log);
    ServiceProcess *launched = process.get();
    m_processes[id] = process;
    connect(launched, &ServiceProcess::exited, this,
            [this, id, launched](std::int32_t status) { handleExit(id, launched, status); });
    process->start({.executable = command.executable,
                    .arguments = command.arguments,
                    .environment = std::move(command.environment),
                    .directory = folder,
                    .account = account,
                    .parentDeathSignal = shutdownSignal(instance.kind)});
    // Saved before anything can suspend: a crash of KIV from here on leaves a record that names
    // this server as KIV's own.
    if (const auto entry = OwnedCommandChildren::processEntry(process->pid())) {
        try {
            ServiceServerRecord::write(folder, {.process = entry->identity, .dataFolder = dataFolder});
        } catch (const std::exception &) {
            // Without its record the server is still tied to KIV's life; only a leftover after a
            // failed shutdown would go unrecognised.
        }
    }

    QCoro::Task<> waiting = waitUntilReady(instance, binary, process, generation, cancel, pace);
    co_await std::move(waiting);
}

std::optional<QString> ServiceManager::startWait(const QUuid &instance) const
{
    const auto found = m_startWaits.find(instance);
    return found == m_startWaits.end() ? std::nullopt : std::optional<QString>(found->second);
}

void ServiceManager::sayStartWaiting(const QUuid &instance, QString sentence)
{
    m_startWaits[instance] = sentence;
    Q_EMIT startWaiting(instance, std::move(sentence));
}

QStringList ServiceManager::configuredPrograms(const ServiceInstance &instance) const
{
    const QString folder = directory(instance);
    std::vector<ServiceRuntimeBinding> bindings;
    try {
        if (const auto record =
                ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder)) {
            bindings.push_back(record->get<ServiceRuntimeBinding>());
        }
        // An upgrade cut short may have left the new engine's server running on the data.
        if (const auto journal = ServiceRuntimeMigrationStore::readJournal(folder);
            journal && journal->isUnfinished()) {
            bindings.push_back(journal->target);
        }
    } catch (const std::exception &) {
        // An unreadable record names no program: no process is taken for the server.
    }
    QStringList programs;
    for (const ServiceRuntimeBinding &binding : bindings) {
        if (binding.kind != instance.kind) {
            continue;
        }
        try {
            if (!binding.packageID) {
                programs << binding.legacyExecutable.value_or(QString());
            } else if (const auto runtime =
                           m_context.engines->installedPackage(*binding.packageID, binding.kind, false)) {
                programs << runtime->executable();
            }
        } catch (const std::exception &) {
            // A package that is no longer installed runs no server of this instance's now.
        }
    }
    programs.removeAll(QString());
    return programs;
}

QCoro::Task<> ServiceManager::stopLeftoverServer(ServiceInstance instance)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(this);
    if (const auto running = m_leftoverStops.find(id); running != m_leftoverStops.end()) {
        // The launch's pass and a start asked for meanwhile wait for the same server: one wait,
        // said once. A pass that failed is tried again by this caller, for its own failure.
        const std::shared_ptr<RunCompletion> joined = running->second;
        co_await joined->wait();
        if (!self) {
            co_return;
        }
        QCoro::Task<> again = stopLeftoverServer(std::move(instance));
        co_await std::move(again);
        co_return;
    }
    const auto done = std::make_shared<RunCompletion>();
    m_leftoverStops[id] = done;
    const auto finished = qScopeGuard([self, id, done] {
        if (self) {
            self->m_leftoverStops.erase(id);
        }
        done->finish();
    });
    QCoro::Task<> ending = endLeftoverServer(std::move(instance));
    co_await std::move(ending);
}

QCoro::Task<> ServiceManager::endLeftoverServer(ServiceInstance instance)
{
    using Clock = std::chrono::steady_clock;
    const QString folder = directory(instance);
    const std::optional<ServiceServerRecord> record = ServiceServerRecord::read(folder);
    if (!record) {
        co_return;
    }
    for (const auto &[id, process] : m_processes) {
        if (process->pid() == record->process.pid) {
            co_return; // started by this run of KIV and owned here
        }
    }
    // Only a record naming this instance's own folders is trusted at all, and then only for a
    // process that shows itself as the server KIV launched there: the engine's program, run as
    // KIV's user or the service account, working on that folder. A record edited or copied from
    // elsewhere never gets another process signalled.
    const bool ownFolder = record->dataFolder == folder + u"/data"_s ||
                           record->dataFolder.startsWith(folder + u"/.data-staging-"_s);
    const bool ours =
        ownFolder &&
        ProcessExamination::matches(record->process,
                                    ServiceOwnProcesses::server(instance.kind, configuredPrograms(instance),
                                                                {record->dataFolder, folder}));
    if (ours) {
        QPointer<ServiceManager> self(this);
        const QString pid = QString::number(record->process.pid);
        std::vector<OwnedCommandChildren::Identity> descendants =
            OwnedCommandChildren::snapshot(record->process.pid);
        if (!record->process.signalIfAlive(shutdownSignal(instance.kind)) && record->process.isAlive()) {
            throw KIVError(u"KIV may not stop the server (PID "_s + pid +
                           u") that an earlier run of KIV left running for this service. Stop it as the user "
                           u"who runs it, then try again."_s);
        }
        if (isDroppedCopy(instance.id)) {
            // Its data is deleted next: a quit of KIV during the wait kills it rather than leave it.
            m_endingLeftovers[instance.id] = {record->process, descendants};
        }
        const auto forgotten = qScopeGuard([self, id = instance.id] {
            if (self) {
                self->m_endingLeftovers.erase(id);
            }
        });
        const QString server = title(instance.kind) + u" server (PID "_s + pid + u')';
        const auto graceSeconds = QString::number(std::chrono::seconds(leftoverGrace).count());
        const auto waited = qScopeGuard([self, id = instance.id] {
            if (self) {
                self->m_startWaits.erase(id);
            }
        });
        sayStartWaiting(instance.id, u"Waiting up to "_s + graceSeconds + u" seconds for the "_s + server +
                                         u" that an earlier run of KIV left running to stop."_s);
        const auto deadline = Clock::now() + leftoverGrace;
        while (record->process.isAlive() && Clock::now() < deadline) {
            co_await QCoro::sleepFor(leftoverPoll);
        }
        if (!self) {
            co_return;
        }
        if (record->process.isAlive()) {
            sayStartWaiting(instance.id, u"The "_s + server + u" did not stop within "_s + graceSeconds +
                                             u" seconds; KIV is ending it."_s);
        }
        killTree(record->process, descendants);
        for (auto child = descendants.rbegin(); child != descendants.rend(); ++child) {
            child->signalIfAlive(SIGKILL); // those the server's end had already orphaned
        }
        const auto killed = Clock::now() + leftoverKillLimit;
        while ((record->process.isAlive() || anyAlive(descendants)) && Clock::now() < killed) {
            co_await QCoro::sleepFor(finalPoll);
        }
        if (!self) {
            co_return;
        }
        // A server's lock file names its number until its new parent has reaped it: PostgreSQL
        // refuses a data folder whose recorded number is still taken, if only by a zombie.
        const auto reaped = Clock::now() + leftoverReapLimit;
        while (Clock::now() < reaped) {
            const std::optional<OwnedCommandChildren::ProcessEntry> entry =
                OwnedCommandChildren::processEntry(record->process.pid);
            if (!entry || entry->identity != record->process) {
                break;
            }
            co_await QCoro::sleepFor(finalPoll);
        }
        if (!self) {
            co_return;
        }
        if (record->process.isAlive() || anyAlive(descendants)) {
            throw KIVError(u"The server (PID "_s + pid +
                           u") that an earlier run of KIV left running for this service did not end. Stop "
                           u"it, then try again."_s);
        }
    }
    removeEndedServerFiles(folder, instance);
}

QCoro::Task<> ServiceManager::waitUntilReady(ServiceInstance instance, QString binary,
                                             std::shared_ptr<ServiceProcess> process, QUuid generation,
                                             CancellationToken cancel, ReadinessPace pace)
{
    const QUuid id = instance.id;
    const auto poll = pace == ReadinessPace::settled ? readinessPoll : engineReadinessPoll;
    QPointer<ServiceManager> self(this);
    const auto deadline = QDateTime::currentDateTimeUtc().addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(readinessLimit).count());
    const DataRoot root = m_context.root;
    while (true) {
        if (QDateTime::currentDateTimeUtc() >= deadline) {
            throw KIVError(title(instance.kind) +
                           u" did not become ready within 25 seconds. Open its log for details."_s);
        }
        cancel.throwIfCancelled();
        if (!self || !isCurrent(id, generation)) {
            throw CancellationError();
        }
        if (!process->isRunning()) {
            throw KIVError(title(instance.kind) + u" could not start. "_s +
                           ServiceFailureExcerpt::fromLog(logs(instance)));
        }
        // Each probe only once the one before it passed; awaited into variables: g++ 12, see
        // docs/DEVELOPING.md.
        bool answers = portIsOpen(instance.port);
        if (answers) {
            answers = co_await ServiceReadiness::isReady(instance);
        }
        if (answers) {
            answers = co_await ServiceReadiness::isSQLReady(instance, binary, root);
        }
        if (answers && pace == ReadinessPace::engine) {
            co_return;
        }
        if (answers) {
            co_await QCoro::sleepFor(readinessPoll);
            cancel.throwIfCancelled();
            if (!self || !isCurrent(id, generation)) {
                throw CancellationError();
            }
            if (process->isRunning()) {
                co_return;
            }
        }
        co_await QCoro::sleepFor(poll);
    }
}

void ServiceManager::handleExit(const QUuid &instance, ServiceProcess *process, std::int32_t status)
{
    const auto found = m_processes.find(instance);
    if (found == m_processes.end() || found->second.get() != process) {
        return;
    }
    const ServiceInstance *registered = find(instance);
    const QString kindTitle = registered ? title(registered->kind) : u"The service"_s;
    forgetProcess(instance, process);
    setStatus(instance, status == 0 ? ServiceStatus::stopped()
                                    : ServiceStatus::failed(kindTitle + u" exited with status "_s +
                                                            QString::number(status) +
                                                            u". Open its log for details."_s));
}

void ServiceManager::forgetProcess(const QUuid &instance, ServiceProcess *process)
{
    const auto found = m_processes.find(instance);
    if (found == m_processes.end() || found->second.get() != process) {
        return;
    }
    std::shared_ptr<ServiceProcess> ended = std::move(found->second);
    m_processes.erase(found);
    if (const ServiceInstance *registered = find(instance); registered && !ended->isRunning()) {
        removeEndedServerFiles(directory(*registered), *registered);
    }
    ended->clearLogHandler();
    ended->disconnect(this);
    // Deleted from the event loop: this may run inside the process object's own signal.
    ended->setParent(nullptr);
    QMetaObject::invokeMethod(
        this, [ended] {}, Qt::QueuedConnection);
    Q_EMIT changed();
}

QCoro::Task<> ServiceManager::terminate(ServiceInstance instance)
{
    const QUuid id = instance.id;
    if (const auto running = m_terminationTasks.find(id); running != m_terminationTasks.end()) {
        const std::shared_ptr<RunCompletion> joined = running->second;
        co_await joined->wait();
        co_return;
    }
    const auto found = m_processes.find(id);
    if (found == m_processes.end()) {
        co_return;
    }
    const std::shared_ptr<ServiceProcess> process = found->second;
    const std::vector<OwnedCommandChildren::Identity> descendants = process->descendants();
    process->clearExitHandler();
    const bool graceful = m_gracefulRuntimeStops.contains(id);
    const auto done = std::make_shared<RunCompletion>();
    m_terminationTasks[id] = done;
    QPointer<ServiceManager> self(this);
    co_await signalSequence(process, graceful, descendants);
    done->finish();
    if (!self) {
        co_return;
    }
    if (const auto entry = m_terminationTasks.find(id);
        entry != m_terminationTasks.end() && entry->second == done) {
        m_terminationTasks.erase(entry);
    }
    forgetProcess(id, process.get());
}

QCoro::Task<> ServiceManager::signalSequence(std::shared_ptr<ServiceProcess> process, bool graceful,
                                             std::vector<OwnedCommandChildren::Identity> descendants)
{
    using Clock = std::chrono::steady_clock;
    if (process->isRunning()) {
        process->terminate();
        const auto deadline = Clock::now() + serverGrace;
        while (process->isRunning() && (graceful || Clock::now() < deadline)) {
            co_await QCoro::sleepFor(serverPoll);
        }
        if (process->isRunning() && !graceful) {
            killTree(*process, descendants);
        }
    }
    std::vector<OwnedCommandChildren::Identity> survivors;
    std::copy_if(descendants.begin(), descendants.end(), std::back_inserter(survivors),
                 [](const OwnedCommandChildren::Identity &child) { return child.isAlive(); });
    // The snapshot lists children before grandchildren: the deepest are signalled first.
    for (auto child = survivors.rbegin(); child != survivors.rend(); ++child) {
        child->signalIfAlive(SIGTERM);
    }
    const auto childDeadline = Clock::now() + descendantGrace;
    while (anyAlive(survivors) && (graceful || Clock::now() < childDeadline)) {
        co_await QCoro::sleepFor(descendantPoll);
    }
    if (!graceful) {
        for (auto child = survivors.rbegin(); child != survivors.rend(); ++child) {
            child->signalIfAlive(SIGKILL);
        }
    }
    while (process->isRunning() || anyAlive(survivors)) {
        co_await QCoro::sleepFor(finalPoll);
    }
}

void ServiceManager::stopProcessesBeforeExit()
{
    using Clock = std::chrono::steady_clock;
    struct Ending
    {
        std::shared_ptr<ServiceProcess> process;
        bool graceful = false;
        std::vector<OwnedCommandChildren::Identity> descendants;
    };
    std::vector<Ending> endings;
    for (const auto &[id, process] : m_processes) {
        if (!process->isRunning()) {
            continue;
        }
        endings.push_back({process, m_gracefulRuntimeStops.contains(id), process->descendants()});
        process->clearExitHandler();
        process->terminate();
    }
    // All servers got their request at once; they share the grace period.
    const auto deadline = Clock::now() + serverGrace;
    for (Ending &ending : endings) {
        if (ending.graceful) {
            ending.process->waitForExit(-1);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!ending.process->waitForExit(static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) {
            killTree(*ending.process, ending.descendants);
            ending.process->waitForExit(
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(serverGrace).count()));
        }
    }
    for (const auto &[id, process] : m_processes) {
        if (const ServiceInstance *registered = find(id); registered && !process->isRunning()) {
            removeEndedServerFiles(directory(*registered), *registered);
        }
    }
    // A leftover server of a dropped copy that did not stop by itself within the launch: it
    // already had its shutdown request, and its data goes at the next launch anyway.
    for (auto &[id, leftover] : m_endingLeftovers) {
        killTree(leftover.process, leftover.descendants);
    }
    const auto killed = Clock::now() + leftoverKillLimit;
    for (const auto &[id, leftover] : m_endingLeftovers) {
        while ((leftover.process.isAlive() || anyAlive(leftover.descendants)) && Clock::now() < killed) {
            std::this_thread::sleep_for(finalPoll);
        }
    }
    for (const Ending &ending : endings) {
        std::vector<OwnedCommandChildren::Identity> survivors;
        std::copy_if(ending.descendants.begin(), ending.descendants.end(), std::back_inserter(survivors),
                     [](const OwnedCommandChildren::Identity &child) { return child.isAlive(); });
        for (auto child = survivors.rbegin(); child != survivors.rend(); ++child) {
            child->signalIfAlive(SIGTERM);
        }
        const auto childDeadline = Clock::now() + descendantGrace;
        while (anyAlive(survivors) && (ending.graceful || Clock::now() < childDeadline)) {
            std::this_thread::sleep_for(descendantPoll);
        }
        if (!ending.graceful) {
            for (auto child = survivors.rbegin(); child != survivors.rend(); ++child) {
                child->signalIfAlive(SIGKILL);
            }
        }
    }
}

QCoro::Task<> ServiceManager::stopOwnedProcess(ServiceInstance instance)
{
    const QUuid id = instance.id;
    if (const auto running = m_stoppingTasks.find(id); running != m_stoppingTasks.end()) {
        const std::shared_ptr<RunCompletion> joined = running->second;
        co_await joined->wait();
        co_return;
    }
    m_generations.erase(id);
    m_stoppingInstances.insert(id);
    Q_EMIT changed();
    const auto done = std::make_shared<RunCompletion>();
    m_stoppingTasks[id] = done;
    QPointer<ServiceManager> self(this);
    co_await finishStopping(instance);
    done->finish();
    if (!self) {
        co_return;
    }
    m_stoppingTasks.erase(id);
    m_stoppingInstances.erase(id);
    Q_EMIT changed();
}

QCoro::Task<> ServiceManager::finishStopping(ServiceInstance instance)
{
    const QUuid id = instance.id;
    QPointer<ServiceManager> self(this);
    if (const auto found = m_preparationTasks.find(id); found != m_preparationTasks.end()) {
        const Preparation preparation = found->second;
        m_preparationTasks.erase(found);
        preparation.cancel.cancel();
        co_await preparation.done->wait();
        if (!self) {
            co_return;
        }
    }
    co_await terminate(instance);
    if (!self) {
        co_return;
    }
    while (m_activeStarts.contains(id) && !m_generations.contains(id)) {
        co_await QCoro::sleepFor(finalPoll);
        if (!self) {
            co_return;
        }
    }
    if (!m_generations.contains(id)) {
        setStatus(id, ServiceStatus::stopped());
    }
}

QCoro::Task<> ServiceManager::stop(ServiceInstance instance)
{
    QPointer<ServiceManager> self(this);
    co_await m_runtimeUpdater->cancelAndWait(instance.id);
    if (!self) {
        co_return;
    }
    co_await stopOwnedProcess(instance);
}

QCoro::Task<> ServiceManager::stopGracefullyForRuntimeMigration(ServiceInstance instance)
{
    const QUuid id = instance.id;
    m_gracefulRuntimeStops.insert(id);
    QPointer<ServiceManager> self(this);
    co_await stopOwnedProcess(instance);
    if (self) {
        m_gracefulRuntimeStops.erase(id);
    }
}

QCoro::Task<> ServiceManager::restart(ServiceInstance instance)
{
    QPointer<ServiceManager> self(this);
    co_await stop(instance);
    if (!self) {
        co_return;
    }
    co_await startProcess(instance, false);
}

QCoro::Task<> ServiceManager::stopAll()
{
    QPointer<ServiceManager> self(this);
    co_await m_runtimeUpdater->cancelAllAndWait();
    if (!self) {
        co_return;
    }
    const std::vector<ServiceInstance> instances = m_instances;
    for (const ServiceInstance &instance : instances) {
        if (!self) {
            co_return;
        }
        co_await m_runtimeUpdater->cancelAndWait(instance.id);
        if (!self) {
            co_return;
        }
        co_await stopOwnedProcess(instance);
    }
}

QCoro::Task<> ServiceManager::startAutomatically(CancellationToken cancel)
{
    QPointer<ServiceManager> self(this);
    const std::vector<ServiceInstance> instances = m_instances;
    // An instance whose leftover could not be stopped keeps its failure and is not started: its
    // start would wait through the same stop again and hold back the ones after it.
    std::set<QUuid> refused;
    // A server that a killed KIV left behind holds its port and data folder: it is stopped in
    // order first, whether or not its instance starts by itself.
    for (const ServiceInstance &instance : instances) {
        if (m_processes.contains(instance.id) || m_activeStarts.contains(instance.id)) {
            continue;
        }
        std::optional<QString> refusal;
        try {
            co_await stopLeftoverServer(instance);
        } catch (const KIVError &error) {
            // Said on its row; the instances after it are not held back.
            refusal = error.message();
        }
        if (!self) {
            co_return;
        }
        if (refusal) {
            setStatus(instance.id, ServiceStatus::failed(*refusal));
            refused.insert(instance.id);
        }
    }
    for (const ServiceInstance &instance : instances) {
        if (!instance.autoStart || refused.contains(instance.id)) {
            continue;
        }
        if (cancel.isCancelled() || !self) {
            co_return;
        }
        co_await startProcess(instance, false, std::nullopt, cancel);
    }
}

} // namespace kiv
