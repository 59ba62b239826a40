#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeInstallation.h"

namespace kiv {

/// The one owner of the runtime inventory: which PHP, Node.js and Bun programs exist, which one
/// of each family is the default (the launchers in `<root>/bin`), the shims in `<root>/shims`
/// and `<root>/runtime-inventory.json`, of which it is the only writer.
///
/// Lives on the main thread. State is read through the const getters; every change of it emits
/// `changed()` once, and only when a value really changed. Refreshes are coalesced: requests that
/// arrive while a pass runs join it.
class RuntimeManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RuntimeManager)

public:
    /// Reads the Node.js aliases from the inventory file (a missing or unreadable file leaves
    /// them empty). The installations stay empty until the first refresh.
    explicit RuntimeManager(RuntimeContext context, QObject *parent = nullptr);
    ~RuntimeManager() override;

    /// True for a PHP version text and for three numbers with an optional "-"/"+" suffix.
    static bool validVersion(const QString &version);

    const DataRoot &root() const { return m_context.root; }
    QString binDirectory() const { return m_context.root.bin(); }
    QString shimsDirectory() const { return m_context.root.shims(); }

    const std::vector<RuntimeInstallation> &installations() const { return m_installations; }
    bool isRefreshing() const { return m_isRefreshing; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::map<QString, QString> &nodeAliases() const { return m_nodeAliases; }
    const std::optional<QString> &composerPath() const { return m_composerPath; }
    /// Managed Bun executable path -> the signed package its receipt names, from the last pass.
    const std::map<QString, QString> &verifiedBunPackages() const { return m_verifiedBunPackages; }

    /// The first installation of the family marked default, else the family's fallback.
    std::optional<RuntimeInstallation> defaultInstallation(RuntimeFamily family) const;
    /// A new value each time a default switch of the family reached its commit step (even when it
    /// failed later); nothing before the first. Lets long work notice a switch made meanwhile.
    std::optional<QUuid> defaultSelectionRevision(RuntimeFamily family) const;

    std::vector<RuntimeInstallation> managedInstallations(RuntimeFamily family) const;
    std::vector<RuntimeInstallation> externalInstallations(RuntimeFamily family) const;
    std::optional<RuntimeInstallation> managedReplacement(const RuntimeInstallation &installation) const;

    /// Rediscovers every runtime and publishes the result, makes a default for each family that
    /// has none, saves the inventory and writes the shims. Never throws: problems end in
    /// `lastError`. A request while a pass runs waits for that pass. Cancelling the request that
    /// started the pass cancels it; a cancelled pass publishes nothing of its probes.
    QCoro::Task<> refresh(CancellationToken cancel = {});
    /// The same for callers that have just installed or removed a runtime: their change is
    /// certainly seen, by one more pass when a pass was already probing.
    QCoro::Task<> refreshAfterMutation(CancellationToken cancel = {});
    /// Rediscovers only the PHP runtimes, without preparing profiles, and puts them last. Writes
    /// nothing and leaves `lastError` alone.
    QCoro::Task<> refreshPHPInventoryForUpdate(CancellationToken cancel = {});

    /// Points the family's launchers in `bin` at `installation`'s programs, marks it default and
    /// saves the inventory. Staged and verified: on any failure the launchers, the installations
    /// and the file are put back, except what another process changed meanwhile, which is kept
    /// and named in the error. Synchronous. Throws KIVError or the platform's error.
    void setDefault(const RuntimeInstallation &installation);
    /// Writes the ten shim scripts (only those whose bytes or mode differ). Throws.
    void installShims();
    /// "export PATH='<shims>:<bin>':"$PATH"" for the command root, quoted for any shell.
    QString shellPathInstruction() const;
    /// Saves `installations` (executable paths resolved) with the Composer path and aliases.
    void saveInventory();

Q_SIGNALS:
    void changed();
    /// Emitted once each time a refresh and the passes that joined it have ended, after the
    /// `changed()` that reports `isRefreshing` false.
    void refreshFinished();

private:
    QCoro::Task<> refresh(bool afterMutation, CancellationToken cancel);
    QCoro::Task<> runRefreshLoop(CancellationToken cancel);
    QCoro::Task<> performRefresh(CancellationToken cancel);
    void publishDefaults(std::vector<RuntimeInstallation> &installations, RuntimeFamily family) const;
    void setInstallations(std::vector<RuntimeInstallation> installations);
    void setRefreshing(bool refreshing);
    void setLastError(std::optional<QString> error);

    RuntimeContext m_context;
    std::vector<RuntimeInstallation> m_installations;
    bool m_isRefreshing = false;
    std::optional<QString> m_lastError;
    std::map<QString, QString> m_nodeAliases;
    std::optional<QString> m_composerPath;
    std::map<QString, QString> m_verifiedBunPackages;
    std::map<RuntimeFamily, QUuid> m_defaultSelectionRevisions;

    CancellationToken m_refreshCancel;
    bool m_refreshAgainAfterMutation = false;
    bool m_lastPassWasCancelled = false;
    quint64 m_refreshGeneration = 0; ///< counts finished refresh loops; waiters watch it
};

} // namespace kiv
