#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/bun/PrebuiltBunPackage.h"
#include "core/packages/php/ManagedPHPCatalog.h"
#include "core/runtimes/ComposerUpdateStatus.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeProjectInventory.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

class ProgramCheckMemory;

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

    /// The installation a command of `family` should run: the one `pinnedVersion` selects, or
    /// with a `directory` the one its explicit version or else the folder's pin files select (the
    /// project manifest is not consulted); without any pin the default. Nothing when the family
    /// has no usable installation. Throws KIVError for a pin that cannot be read or satisfied.
    std::optional<RuntimeInstallation> resolve(RuntimeFamily family,
                                               const std::optional<QString> &pinnedVersion,
                                               const std::optional<QString> &directory = std::nullopt) const;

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
    /// `refresh` for the app's launch: Composer's version, which nothing on the way to the first
    /// window needs and which may cost a PHP start of its own, is read after the pass has ended,
    /// with `isReadingComposerVersion()` true until it is known. Joining a running pass changes
    /// nothing about that pass.
    QCoro::Task<> refreshReadingComposerLater(CancellationToken cancel = {});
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
    /// `installations` with their executable paths resolved, the Composer path and the aliases:
    /// what `saveInventory` writes for the terminal shims.
    RuntimeProjectInventory inventory() const;
    /// Saves `inventory()`.
    void saveInventory();

    // Release catalogues.

    const std::vector<RuntimeRelease> &availablePHP() const { return m_availablePHP; }
    const std::vector<RuntimeRelease> &availableNode() const { return m_availableNode; }
    const std::vector<RuntimeRelease> &availableBun() const { return m_availableBun; }
    /// When a refresh last succeeded for every family; nothing before the first.
    const std::optional<QDateTime> &catalogUpdatedAt() const { return m_catalogUpdatedAt; }
    const std::optional<QString> &catalogError() const { return m_catalogError; }
    /// When `family`'s own catalogue last answered, whatever the other families' did.
    std::optional<QDateTime> catalogUpdatedAt(RuntimeFamily family) const;
    /// "Could not refresh versions: " and why `family`'s own catalogue failed at the last
    /// refresh; none when it answered. A page or command of one family shows only this.
    std::optional<QString> catalogError(RuntimeFamily family) const;

    /// The four sources of a catalogue refresh, each fetched concurrently.
    struct CatalogFetchers
    {
        std::function<QCoro::Task<std::vector<ManagedPHPCatalog::Package>>(CancellationToken)> php;
        std::function<QCoro::Task<QByteArray>(CancellationToken)> nodeIndex;
        std::function<QCoro::Task<QByteArray>(CancellationToken)> nodeSupport;
        std::function<QCoro::Task<std::vector<PrebuiltBunDownload::Package>>(CancellationToken)> bun;
    };
    /// The fetchers of the context's download sources.
    CatalogFetchers catalogFetchers() const;
    /// Refreshes the three release lists and the Node.js aliases from the catalogues; a family
    /// whose catalogue fails keeps its list and adds a line to `catalogError`. Returns at once
    /// while another runtime operation runs. Never throws.
    QCoro::Task<> refreshCatalog(CancellationToken cancel = {});
    QCoro::Task<> refreshCatalog(CatalogFetchers fetchers, CancellationToken cancel = {});

    const std::vector<RuntimeRelease> &releases(RuntimeFamily family) const;
    /// Where runtimes are downloaded from: the program entry's package sources.
    const RuntimeDownloadSources &downloadSources() const { return m_context.downloads; }
    /// `phpReleaseStatus` of `release` against the current installations, with this manager's
    /// recipe check.
    RuntimeRelease classifiedPHPRelease(const RuntimeRelease &release) const;
    /// Releases that update an installed runtime, in list order.
    std::vector<RuntimeRelease> availableUpdates(RuntimeFamily family) const;
    /// Releases of a newer line than the family's preferred installation, in list order.
    std::vector<RuntimeRelease> newVersions(RuntimeFamily family) const;
    /// The update to offer for one managed installation; nothing for an external one.
    std::optional<RuntimeRelease> update(const RuntimeInstallation &installation) const;

    /// Whether the managed PHP runtime's extension-kit receipt is current for the package.
    using PHPRecipeCheck = std::function<bool(const RuntimeInstallation &installation, const QString &root,
                                              const std::optional<QString> &packageID)>;
    static RuntimeRelease phpReleaseStatus(const RuntimeRelease &release,
                                           const std::vector<RuntimeInstallation> &installations,
                                           const QString &root, const PHPRecipeCheck &hasCurrentRecipe);
    static RuntimeRelease bunReleaseStatus(const RuntimeRelease &release,
                                           const std::vector<RuntimeInstallation> &installations,
                                           const std::map<QString, QString> &verifiedPackages);
    /// Classifies every release of the three lists against the installations again.
    void updateInstalledFlags();

    // Composer.

    const std::optional<QString> &composerVersion() const { return m_composerVersion; }
    /// Composer was found and its version is still being read: neither known nor unavailable yet.
    bool isReadingComposerVersion() const { return m_isReadingComposerVersion; }
    const ComposerUpdateStatus &composerUpdateStatus() const { return m_composerUpdateStatus; }
    /// The Composer in use is KIV's own `<root>/bin/composer`.
    bool composerIsManaged() const;
    /// "" (none), "KIV", "Homebrew" or "External".
    QString composerSource() const;
    /// The first candidate that is an executable file, belongs to no other local PHP tool and
    /// does not lead into the shims folder; returned as given, links not resolved.
    static std::optional<QString> composerExecutable(const QStringList &candidates,
                                                     const QString &shimsDirectory);
    /// Compares the Composer in use with the newest stable release the default PHP can run.
    /// Returns at once while another runtime operation runs. Never throws.
    QCoro::Task<> checkComposerForUpdates();
    /// Installs KIV's own Composer with Composer's installer, checked against its published
    /// SHA-384 first; only when no Composer is in use. Never throws: failures end in `lastError`.
    QCoro::Task<> installComposer();
    /// Updates KIV's own Composer to the release the last check found.
    QCoro::Task<> updateComposer();

    // Installs and removals. One runtime operation (install, catalogue refresh, Composer check or
    // install) runs at a time; a second request while one runs returns at once without effect.

    bool isBusy() const { return m_isBusy; }
    /// The running operation's progress text; empty when none runs.
    const QString &operation() const { return m_operation; }
    /// Outcome of the last install: read first, then `lastError`.
    bool lastInstallWasCancelled() const { return m_lastInstallWasCancelled; }
    bool canCancelOperation() const { return m_operationCancel.has_value(); }

    /// Installs `release` and returns when it has ended; the outcome is in
    /// `lastInstallWasCancelled` and `lastError`, never thrown. Cancelling `cancel` cancels the
    /// install. With `phpOnlyRefresh`, a PHP install rediscovers only PHP and switches no default.
    /// `localSelection` names the verified local PHP package an update installs from.
    QCoro::Task<> install(RuntimeRelease release, bool phpOnlyRefresh = false, CancellationToken cancel = {},
                          std::optional<PrebuiltPHPDownload::LocalSelection> localSelection = std::nullopt);
    /// Removes a managed runtime that is not a default and refreshes. Throws KIVError or the
    /// platform's error.
    QCoro::Task<> uninstall(RuntimeInstallation installation);
    /// The php.ini of a PHP runtime's private configuration profile, prepared first; nothing for
    /// another family, or when the profile cannot be prepared (its failure is then `lastError`).
    /// Never throws.
    QCoro::Task<std::optional<QString>> phpConfiguration(RuntimeInstallation installation);
    /// Creates or refreshes the private configuration profile of the PHP program at `executable`
    /// and returns the profile's folder. Unlike `phpConfiguration`, a failure is thrown (the
    /// preparer's sentence or CancellationError) and `lastError` is left alone, so that a change
    /// of PHP settings can refuse with the reason. Throws KIVError when no PHP configuration code
    /// is wired in.
    QCoro::Task<QString> preparePHPProfile(QString executable, CancellationToken cancel = {});
    void cancelOperation();
    /// Cancels the running operation and waits until it has ended.
    QCoro::Task<> cancelAndWait();
    /// The runtime whose PHP settings a new PHP runtime of version `target` inherits: the
    /// previous default when it is an older managed runtime of the same line, else the newest
    /// such runtime.
    static std::optional<RuntimeInstallation>
    phpSettingsMigrationSource(const QString &target, const std::vector<RuntimeInstallation> &installations,
                               const std::optional<RuntimeInstallation> &previousDefault);

Q_SIGNALS:
    void changed();
    /// Emitted once each time a refresh and the passes that joined it have ended, after the
    /// `changed()` that reports `isRefreshing` false.
    void refreshFinished();
    /// Emitted when an install or another runtime operation has ended.
    void operationEnded();

private:
    QCoro::Task<> refresh(bool afterMutation, CancellationToken cancel);
    QCoro::Task<> runRefreshLoop(CancellationToken cancel);
    QCoro::Task<> performRefresh(CancellationToken cancel);
    /// Whether a pass was cancelled or overtaken by a mutation, so that it must write nothing;
    /// then its problems so far become `lastError`.
    bool isSuperseded(const CancellationToken &cancel, const QStringList &problems);
    void publishDefaults(std::vector<RuntimeInstallation> &installations, RuntimeFamily family) const;
    void setInstallations(std::vector<RuntimeInstallation> installations);
    void setRefreshing(bool refreshing);
    /// Every operation's error; it is then no longer the refresh's own.
    void setLastError(std::optional<QString> error);
    /// A problem a refresh pass found: a later pass without problems clears it again.
    void setRefreshError(QString error);
    void setOperation(const QString &text);
    void setReleases(std::vector<RuntimeRelease> &list, std::vector<RuntimeRelease> releases);
    void setCatalogState(std::optional<QDateTime> updatedAt, std::optional<QString> error);
    /// Ends a catalogue refresh whose lists are in place: stamps it when nothing failed, saves the
    /// inventory and reports every failure in one message.
    void finishCatalogRefresh(QStringList errors, std::map<RuntimeFamily, QString> familyErrors);
    void setBusy(bool busy);
    /// Starts a runtime operation when none runs and, with `checkWorkspace`, the data root is no
    /// other workspace's (otherwise `lastError` says why). Returns the operation's cancellation
    /// token, or nothing when the operation may not start.
    std::optional<CancellationToken> beginOperation(bool checkWorkspace);
    /// Ends the running operation and tells observers.
    void endOperation();
    void setLastInstallWasCancelled(bool cancelled);
    /// A progress function for the package code: it may be called from any thread and does
    /// nothing once the manager is gone.
    std::function<void(const QString &)> progressReporter();

    QCoro::Task<> performInstall(RuntimeRelease release, bool phpOnlyRefresh,
                                 std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                 CancellationToken cancel);
    /// Returns the installation's PHP package and makes its kit available; nothing when the
    /// installer must obtain the package itself.
    QCoro::Task<ManagedPHPCatalog::Package>
    resolvePHPPackage(RuntimeRelease release,
                      std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                      CancellationToken cancel);
    /// The signed catalogue's package of the release, which also refreshes the PHP download list.
    QCoro::Task<ManagedPHPCatalog::Package>
    catalogPackage(RuntimeRelease release, std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                   CancellationToken cancel);
    QCoro::Task<> installFreshPHP(RuntimeRelease release, ManagedPHPCatalog::Package package,
                                  std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                  CancellationToken cancel);
    /// Rediscovers the runtimes after an install: all of them (a mutation refresh), or with
    /// `phpOnly` only PHP, then saves the inventory. Problems end in `lastError`; never throws.
    QCoro::Task<> refreshAfterInstall(bool phpOnly);
    QCoro::Task<> installBun(RuntimeRelease release, CancellationToken cancel);
    /// Installs a managed PHP release, or updates the engine of the one already installed, which
    /// then finishes the install: returns true when nothing is left for the caller to do.
    QCoro::Task<bool> installPHP(RuntimeRelease release,
                                 std::optional<PrebuiltPHPDownload::LocalSelection> localSelection,
                                 bool phpOnly, CancellationToken cancel);
    /// Makes the just installed stable release its family's default when the family has none.
    void adoptFirstDefault(const RuntimeRelease &release);
    void recordInstallFailure(const std::exception &error, const RuntimeRelease &release, bool cancelled);
    /// Finds the Composer in use and its version again. Never throws.
    QCoro::Task<> refreshComposerVersion(CancellationToken cancel = {});
    /// The Composer a shell would run (KIV's own first), or nothing.
    std::optional<QString> composerInUse() const;
    /// Publishes the Composer in use as being read and reads its version with nobody waiting.
    void startReadingComposerVersion(QString path);
    QCoro::Task<> readComposerVersion();
    QCoro::Task<> installComposer(std::optional<QString> version);
    QCoro::Task<> performComposerInstall(std::optional<QString> version, CancellationToken cancel);
    void setComposerState(std::optional<QString> path, std::optional<QString> version);
    void setComposerUpdateStatus(ComposerUpdateStatus status);

    RuntimeContext m_context;
    std::vector<RuntimeInstallation> m_installations;
    bool m_isRefreshing = false;
    std::optional<QString> m_lastError;
    bool m_lastErrorIsRefreshs = false; ///< `m_lastError` was set by a refresh pass
    std::map<QString, QString> m_nodeAliases;
    std::optional<QString> m_composerPath;
    std::map<QString, QString> m_verifiedBunPackages;
    std::map<RuntimeFamily, QUuid> m_defaultSelectionRevisions;

    CancellationToken m_refreshCancel;
    bool m_refreshAgainAfterMutation = false;
    bool m_lastPassWasCancelled = false;
    quint64 m_refreshGeneration = 0; ///< counts finished refresh loops; waiters watch it

    bool m_isBusy = false;
    QString m_operation;
    bool m_lastInstallWasCancelled = false;
    std::optional<CancellationToken> m_operationCancel; ///< set while an operation task runs
    std::vector<RuntimeRelease> m_availablePHP;
    std::vector<RuntimeRelease> m_availableNode;
    std::vector<RuntimeRelease> m_availableBun;
    std::optional<QDateTime> m_catalogUpdatedAt;
    std::optional<QString> m_catalogError;
    std::map<RuntimeFamily, QDateTime> m_familyCatalogUpdatedAt;
    std::map<RuntimeFamily, QString> m_familyCatalogErrors;
    std::optional<QString> m_composerVersion;
    bool m_readComposerLater = false; ///< the next pass leaves Composer's version for later
    bool m_isReadingComposerVersion = false;
    ComposerUpdateStatus m_composerUpdateStatus;
    /// Composer's answers to the version question, kept in the data root: asking takes a PHP
    /// start of its own on every launch, and the answer of the same file does not change.
    /// Shared with the question in flight, which may outlive the manager.
    std::shared_ptr<ProgramCheckMemory> m_composerChecks;
};

} // namespace kiv
