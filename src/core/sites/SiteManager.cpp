#include "core/sites/SiteManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/TaskLaunch.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/serving/ProgramCheckMemory.h"
#include "core/sites/SiteRegistryDocument.h"
#include "core/sites/SiteRegistryWrite.h"
#include "runtimerules/SharedFileLimits.h"

namespace kiv {

namespace {

/// How long a folder must stay quiet after a change before the parked folders are scanned.
constexpr int rescanQuietMilliseconds = 600;

QString newerVersionRefusal()
{
    return QStringLiteral("sites.json was written by a newer version of KIV; update KIV to change "
                          "sites, as this version would drop what it cannot read.");
}

/// The registry's bytes. The file is KIV's own, so a link to it is followed, but a folder or a
/// FIFO in its place is refused rather than read or waited on, and so is a file larger than the
/// terminal commands read, which KIV never writes.
QByteArray readRegistry(const QString &path)
{
    const FileDescriptor file(open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (S_ISDIR(status.st_mode)) {
        throwSystemError(EISDIR, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(QStringLiteral("sites.json is not a regular file."));
    }
    constexpr auto largest = static_cast<std::int64_t>(front::SharedFileLimits::siteRegistry);
    const QString tooLarge =
        QStringLiteral("sites.json must be a regular file of at most %1 bytes.").arg(largest);
    if (status.st_size > largest) {
        throw KIVError(tooLarge);
    }
    QByteArray bytes = file.readUpTo(largest + 1, path, status.st_size);
    if (bytes.size() > largest) {
        throw KIVError(tooLarge);
    }
    return bytes;
}

} // namespace

SiteManager::SiteManager(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{
    Q_ASSERT(m_context.serving.normalizedHeaders && m_context.serving.proxyTargetURL &&
             m_context.serving.checkProxyConfiguration && "the serving rules are required");
    m_rescanTimer.setSingleShot(true);
    m_rescanTimer.setInterval(rescanQuietMilliseconds);
    connect(&m_rescanTimer, &QTimer::timeout, this,
            [this] { launchLogged(this, runDebouncedRescan(m_rescanCancel)); });
    connect(&m_directoryWatcher, &QFileSystemWatcher::directoryChanged, this,
            [this](const QString &folder) { directoryChanged(folder); });
    load();
    sweepCertificateStaging();
    refreshDirectoryWatchers();
}

SiteManager::~SiteManager()
{
    settlePendingSave();
    m_discoveryCancel.cancel();
    m_rescanCancel.cancel();
}

void SiteManager::load()
{
    const QString path = m_context.root.sitesRegistry();
    if (!entryExists(path)) {
        return;
    }
    try {
        SiteRegistryDocument document = SiteRegistryDocument::decode(readRegistry(path));
        for (QString &folder : document.parkedDirectories) {
            folder = canonicalPath(folder);
        }
        std::set<QString> disabled;
        for (const QString &folder : document.automaticStartupDisabledFolders) {
            disabled.insert(canonicalPath(folder));
        }
        document.automaticStartupDisabledFolders = std::move(disabled);
        m_registry = std::move(document);
    } catch (const std::exception &error) {
        const QString reason = describeError(error);
        m_lastError =
            QStringLiteral("KIV could not read its site configuration. Your file has been preserved. ") +
            reason;
        m_registryFailure = QStringLiteral("KIV could not read its site list (%1): %2 The file is kept as it "
                                           "was; repair or move it, then restart KIV.")
                                .arg(path, reason);
        m_damagedConfiguration = true;
    }
}

void SiteManager::requireSavable() const
{
    if (m_damagedConfiguration) {
        throw KIVError(
            QStringLiteral("The existing sites.json is unreadable. Restore or move that file before "
                           "changing sites; KIV has preserved it."));
    }
    if (m_registry.isFromNewerVersion) {
        throw KIVError(newerVersionRefusal());
    }
}

std::optional<QString> SiteManager::changesRefusal() const
{
    if (m_damagedConfiguration) {
        return m_registryFailure;
    }
    if (m_registry.isFromNewerVersion) {
        return newerVersionRefusal();
    }
    return std::nullopt;
}

struct SiteManager::SaveBatch
{
    std::vector<std::function<void()>> undos;
    std::shared_ptr<SiteRegistryWrite> write;
    /// Finished on the main thread once the write that carries these changes has settled.
    QPromise<void> settled;
    std::exception_ptr failure;
};

void SiteManager::save()
{
    Q_ASSERT(!m_pendingSave && "a change must settle the save before it");
    requireSavable();
    KIVPaths::ensureDirectory(m_context.root.path());
    m_registry.write(m_context.root.sitesRegistry());
}

QCoro::Task<bool> SiteManager::saveInBackground(std::function<void()> undo)
{
    std::shared_ptr<SaveBatch> batch = m_pendingSave ? m_queuedSave : nullptr;
    const bool queued = m_pendingSave != nullptr;
    if (!batch) {
        batch = std::make_shared<SaveBatch>();
        batch->settled.start();
    }
    batch->undos.push_back(std::move(undo));
    if (queued) {
        m_queuedSave = batch;
    } else {
        beginSave(batch);
    }
    QPointer<SiteManager> self(this);
    co_await batch->settled.future();
    if (batch->failure) {
        std::rethrow_exception(batch->failure);
    }
    co_return !self.isNull();
}

void SiteManager::beginSave(std::shared_ptr<SaveBatch> batch)
{
    auto undo = [undos = batch->undos] {
        for (auto change = undos.rbegin(); change != undos.rend(); ++change) {
            (*change)();
        }
    };
    batch->write = std::make_shared<SiteRegistryWrite>(m_registry, m_context.root.path(),
                                                       m_context.root.sitesRegistry(), std::move(undo));
    m_pendingSave = batch;
    // Settled on the main thread; a manager destroyed first has settled it already. A watcher the
    // manager owns, not a continuation with the manager as its context: the continuation is called
    // on the writing thread and reads its context there, which races the manager's destruction.
    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this,
            [this, watcher, running = std::weak_ptr<SaveBatch>(batch)] {
                watcher->deleteLater();
                if (m_pendingSave && m_pendingSave == running.lock()) {
                    completeSave();
                }
            });
    watcher->setFuture(batch->write->written());
}

void SiteManager::completeSave()
{
    const std::shared_ptr<SaveBatch> written = std::exchange(m_pendingSave, nullptr);
    std::shared_ptr<SaveBatch> queued = std::exchange(m_queuedSave, nullptr);
    written->write->written().waitForFinished();
    if (queued && written->write->failure()) {
        for (auto change = queued->undos.rbegin(); change != queued->undos.rend(); ++change) {
            (*change)();
        }
        queued->failure = written->write->failure();
        queued->settled.finish();
        queued = nullptr;
    }
    written->write->settle();
    written->failure = written->write->failure();
    written->settled.finish();
    if (queued) {
        beginSave(std::move(queued));
    }
}

void SiteManager::settlePendingSave()
{
    while (m_pendingSave) {
        completeSave();
    }
}

void SiteManager::settleFinishedSave()
{
    while (m_pendingSave && m_pendingSave->write->written().isFinished()) {
        completeSave();
    }
}

QStringList SiteManager::watchedFolders() const
{
    return m_directoryWatcher.directories();
}

SiteState SiteManager::state(const Site &site) const
{
    const auto found = m_states.find(site.id);
    return found == m_states.end() ? SiteState::stopped() : found->second;
}

QUuid SiteManager::stopRevision(const Site &site)
{
    const auto [entry, inserted] = m_stopRevisions.try_emplace(site.id);
    if (inserted) {
        entry->second = QUuid::createUuid();
    }
    return entry->second;
}

int SiteManager::runningCount() const
{
    int count = 0;
    for (const auto &[id, state] : m_states) {
        count += state.isRunning() ? 1 : 0;
    }
    return count;
}

QString SiteManager::logPath(const Site &site) const
{
    return m_context.root.siteLog(site.id);
}

QString SiteManager::profileDirectory(const Site &site) const
{
    return m_context.root.siteProfiles(site.id);
}

const QString &SiteManager::resolvedPath(const Site &site) const
{
    const auto resolved = m_resolvedSitePaths.find(site.id);
    return resolved == m_resolvedSitePaths.end() ? site.path : resolved->second;
}

std::optional<SiteDriver> SiteManager::driver(const Site &site) const
{
    if (site.kind == SiteKind::node || site.kind == SiteKind::proxy) {
        return std::nullopt;
    }
    const auto found = m_discoveredDrivers.find(resolvedPath(site));
    if (found == m_discoveredDrivers.end()) {
        return std::nullopt;
    }
    return found->second;
}

QString SiteManager::frameworkLabel(const Site &site) const
{
    return kiv::frameworkLabel(site.kind, driver(site));
}

void SiteManager::coexistenceGuard() const
{
    WorkspaceCoexistence::require(m_context.root.path());
}

void SiteManager::setLastError(std::optional<QString> error)
{
    if (m_lastError == error) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT changed();
}

void SiteManager::setState(const QUuid &site, SiteState state)
{
    const auto found = m_states.find(site);
    if (found != m_states.end() && found->second == state) {
        return;
    }
    m_states.insert_or_assign(site, std::move(state));
    announceChanged();
}

SiteManager::ChangeBatch::ChangeBatch(SiteManager &manager)
    : m_manager(manager)
{
    ++m_manager.m_changeBatchDepth;
}

SiteManager::ChangeBatch::~ChangeBatch()
{
    if (--m_manager.m_changeBatchDepth > 0) {
        return;
    }
    if (std::exchange(m_manager.m_changedPending, false)) {
        Q_EMIT m_manager.changed();
    }
    if (std::exchange(m_manager.m_runningSitesPending, false)) {
        Q_EMIT m_manager.runningSitesChanged();
    }
}

void SiteManager::announceChanged()
{
    if (m_changeBatchDepth > 0) {
        m_changedPending = true;
        return;
    }
    Q_EMIT changed();
}

void SiteManager::announceRunningSites()
{
    if (m_changeBatchDepth > 0) {
        m_runningSitesPending = true;
        return;
    }
    Q_EMIT runningSitesChanged();
}

void SiteManager::setDiscoveredDrivers(std::map<QString, SiteDriver> drivers)
{
    swapDiscoveredDrivers(drivers);
}

void SiteManager::swapDiscoveredDrivers(std::map<QString, SiteDriver> &drivers)
{
    if (m_discoveredDrivers == drivers) {
        return;
    }
    m_discoveredDrivers.swap(drivers);
    Q_EMIT changed();
}

} // namespace kiv
