#include "core/runtimes/RuntimeManager.h"

#include <algorithm>
#include <utility>

#include <QFileInfo>
#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/runtimes/RuntimeDiscovery.h"
#include "core/runtimes/RuntimeProjectInventory.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

constexpr int probesAtOnce = 4;

/// The program a path names, links resolved; empty when nothing is there.
QString resolvedProgram(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

RuntimeManager::RuntimeManager(RuntimeContext context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{
    // A first start has no inventory yet; the aliases come back with the next catalogue refresh.
    if (!entryExists(m_context.root.runtimeInventory())) {
        return;
    }
    try {
        m_nodeAliases = RuntimeProjectInventory::load(m_context.root).nodeAliases;
    } catch (const std::exception &) {
        // An unreadable inventory is replaced by the next refresh the same way.
    }
}

RuntimeManager::~RuntimeManager()
{
    m_refreshCancel.cancel();
}

bool RuntimeManager::validVersion(const QString &version)
{
    return isValidRuntimeVersion(version);
}

std::optional<RuntimeInstallation> RuntimeManager::defaultInstallation(RuntimeFamily family) const
{
    for (const RuntimeInstallation &installation : m_installations) {
        if (installation.family == family && installation.isDefault) {
            return installation;
        }
    }
    return RuntimeProject::fallbackInstallation(m_installations, family);
}

std::optional<RuntimeInstallation> RuntimeManager::resolve(RuntimeFamily family,
                                                           const std::optional<QString> &pinnedVersion,
                                                           const std::optional<QString> &directory) const
{
    // Sites and the app's own runs pin through their records: a manifest is not theirs to read.
    const std::optional<RuntimeProjectPin> pin =
        directory ? RuntimeProject::pin(family, *directory, pinnedVersion, false)
                  : RuntimeProject::explicitPin(pinnedVersion);
    return RuntimeProject::resolve(m_installations, family, pin, m_nodeAliases);
}

std::optional<QUuid> RuntimeManager::defaultSelectionRevision(RuntimeFamily family) const
{
    const auto found = m_defaultSelectionRevisions.find(family);
    return found == m_defaultSelectionRevisions.end() ? std::nullopt : std::optional<QUuid>(found->second);
}

std::vector<RuntimeInstallation> RuntimeManager::managedInstallations(RuntimeFamily family) const
{
    return RuntimeSources::managedInstallations(m_installations, family);
}

std::vector<RuntimeInstallation> RuntimeManager::externalInstallations(RuntimeFamily family) const
{
    return RuntimeSources::externalInstallations(m_installations, family);
}

std::optional<RuntimeInstallation>
RuntimeManager::managedReplacement(const RuntimeInstallation &installation) const
{
    return RuntimeSources::managedReplacement(installation, m_installations);
}

QCoro::Task<> RuntimeManager::refresh(CancellationToken cancel)
{
    return refresh(false, std::move(cancel));
}

QCoro::Task<> RuntimeManager::refreshAfterMutation(CancellationToken cancel)
{
    return refresh(true, std::move(cancel));
}

QCoro::Task<> RuntimeManager::refreshReadingComposerLater(CancellationToken cancel)
{
    if (!m_isRefreshing) {
        m_readComposerLater = true; // the pass about to start is the one it is for
    }
    return refresh(false, std::move(cancel));
}

QCoro::Task<> RuntimeManager::refresh(bool afterMutation, CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    while (m_isRefreshing) {
        if (afterMutation) {
            m_refreshAgainAfterMutation = true;
        }
        // Waiting attaches nothing to the running pass: a waiter that gives up leaves it alone.
        const quint64 generation = m_refreshGeneration;
        while (m_refreshGeneration == generation) {
            // One emission per finished refresh: `changed()` may fire several times in one turn,
            // and each emission would resume this frame once more.
            co_await NextSignal(this, &RuntimeManager::refreshFinished);
            if (!self) {
                co_return;
            }
        }
        if (!afterMutation || !m_lastPassWasCancelled || cancel.isCancelled()) {
            co_return;
        }
        // The pass that should have seen our change was cancelled: run one of our own.
    }
    setRefreshing(true);
    m_refreshCancel = CancellationToken();
    const CancellationToken refreshCancel = m_refreshCancel;
    const CancellationToken::Registration forward =
        cancel.onCancel([refreshCancel] { refreshCancel.cancel(); });
    co_await runRefreshLoop(refreshCancel);
}

QCoro::Task<> RuntimeManager::runRefreshLoop(CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    do {
        m_refreshAgainAfterMutation = false;
        co_await performRefresh(cancel);
        if (!self) {
            co_return;
        }
    } while (m_refreshAgainAfterMutation && !cancel.isCancelled());
    m_lastPassWasCancelled = cancel.isCancelled();
    ++m_refreshGeneration;
    setRefreshing(false);
    Q_EMIT refreshFinished();
}

QCoro::Task<> RuntimeManager::performRefresh(CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const RuntimeContext context = m_context;
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto listing = [context] { return RuntimeDiscovery::candidates(context); };
    RuntimeDiscovery::Result result;
    try {
        std::vector<RuntimeDiscovery::Candidate> listed = co_await runInBackground(std::move(listing));
        result = co_await RuntimeDiscovery::discover(std::move(listed), context, probesAtOnce, true, cancel);
    } catch (const std::exception &) {
        co_return; // only a cancellation ends discovery early, and it publishes nothing
    }
    if (!self || cancel.isCancelled() || m_refreshAgainAfterMutation) {
        co_return; // a mutation meanwhile makes these results stale: the next pass publishes
    }
    m_verifiedBunPackages = result.verifiedBunPackages;
    QStringList problems = result.configurationErrors;

    std::vector<RuntimeInstallation> found;
    for (RuntimeFamily family : allRuntimeFamilies) {
        publishDefaults(result.installations, family);
        const std::vector<RuntimeInstallation> ordered =
            RuntimeProject::orderedInstallations(result.installations, family);
        found.insert(found.end(), ordered.begin(), ordered.end());
    }
    setInstallations(std::move(found));

    for (RuntimeFamily family : allRuntimeFamilies) {
        const bool hasDefault =
            std::any_of(m_installations.begin(), m_installations.end(),
                        [family](const RuntimeInstallation &installation) {
                            return installation.family == family && installation.isDefault;
                        });
        if (hasDefault) {
            continue;
        }
        if (const std::optional<RuntimeInstallation> fallback =
                RuntimeProject::fallbackInstallation(m_installations, family)) {
            try {
                setDefault(*fallback);
            } catch (const std::exception &error) {
                problems << describeError(error);
            }
        }
    }
    if (isSuperseded(cancel, problems)) {
        co_return;
    }
    const std::optional<QString> composer = composerInUse();
    if (std::exchange(m_readComposerLater, false) && composer) {
        startReadingComposerVersion(*composer);
    } else {
        co_await refreshComposerVersion(cancel);
        if (!self || isSuperseded(cancel, problems)) {
            co_return; // a mutation while Composer answered: the next pass writes what it finds
        }
    }
    updateInstalledFlags();
    try {
        saveInventory();
        installShims();
    } catch (const std::exception &error) {
        problems << describeError(error);
    }
    if (!problems.isEmpty()) {
        setRefreshError(problems.last());
    } else if (m_lastErrorIsRefreshs) {
        // The problem an earlier pass reported is gone. Another operation's error stays until
        // that operation clears or replaces it.
        setLastError(std::nullopt);
    }
}

bool RuntimeManager::isSuperseded(const CancellationToken &cancel, const QStringList &problems)
{
    if (!cancel.isCancelled() && !m_refreshAgainAfterMutation) {
        return false;
    }
    // What was published stays, and so do its problems; nothing stale reaches the files.
    if (!problems.isEmpty()) {
        setRefreshError(problems.last());
    }
    return true;
}

QCoro::Task<> RuntimeManager::refreshPHPInventoryForUpdate(CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const RuntimeContext context = m_context;
    auto listing = [context] { return RuntimeDiscovery::candidates(context); };
    std::vector<RuntimeDiscovery::Candidate> listed = co_await runInBackground(std::move(listing));
    std::vector<RuntimeDiscovery::Candidate> php;
    for (RuntimeDiscovery::Candidate &candidate : listed) {
        if (candidate.family == RuntimeFamily::php) {
            php.push_back(std::move(candidate));
        }
    }
    RuntimeDiscovery::Result result =
        co_await RuntimeDiscovery::discover(std::move(php), context, probesAtOnce, false, cancel);
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    publishDefaults(result.installations, RuntimeFamily::php);
    std::vector<RuntimeInstallation> installations;
    std::copy_if(
        m_installations.begin(), m_installations.end(), std::back_inserter(installations),
        [](const RuntimeInstallation &installation) { return installation.family != RuntimeFamily::php; });
    const std::vector<RuntimeInstallation> ordered =
        RuntimeProject::orderedInstallations(result.installations, RuntimeFamily::php);
    installations.insert(installations.end(), ordered.begin(), ordered.end());
    setInstallations(std::move(installations));
    updateInstalledFlags();
}

void RuntimeManager::publishDefaults(std::vector<RuntimeInstallation> &installations,
                                     RuntimeFamily family) const
{
    // Only the family's main launcher decides; npm, npx and corepack follow it.
    const QString launcherTarget = resolvedProgram(m_context.root.bin() + u'/' + rawValue(family));
    for (RuntimeInstallation &installation : installations) {
        if (installation.family == family) {
            installation.isDefault =
                !launcherTarget.isEmpty() && resolvedProgram(installation.executablePath) == launcherTarget;
        }
    }
}

void RuntimeManager::setInstallations(std::vector<RuntimeInstallation> installations)
{
    if (installations == m_installations) {
        return; // an unchanged list must not make every page redraw
    }
    m_installations = std::move(installations);
    Q_EMIT changed();
}

void RuntimeManager::setRefreshing(bool refreshing)
{
    if (refreshing == m_isRefreshing) {
        return;
    }
    m_isRefreshing = refreshing;
    Q_EMIT changed();
}

void RuntimeManager::setLastError(std::optional<QString> error)
{
    m_lastErrorIsRefreshs = false;
    if (error == m_lastError) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT changed();
}

void RuntimeManager::setRefreshError(QString error)
{
    setLastError(std::move(error));
    m_lastErrorIsRefreshs = true;
}

} // namespace kiv
