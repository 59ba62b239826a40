#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeProjectPin.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

class RuntimeManager;
class SiteManager;

/// Every change of an installed or default runtime, and of a PHP runtime's configuration, runs
/// through this object as a transaction around the running sites: it refuses while another change
/// runs, records which running sites use which executable, lets the change happen, restarts exactly
/// the sites whose runtime changed and, when something fails, puts the previous default back and
/// brings those sites up again on what they ran before.
///
/// Lives on the main thread and takes no locks: exclusion is the observable busy flag, and after
/// every suspension the site record, the site's stop revision and the family's default-selection
/// revision are compared with what was recorded before. Keeps nothing on disk.
class RuntimeSiteWorkflow final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RuntimeSiteWorkflow)

public:
    /// What a running site ran before a change.
    struct RunningSnapshot
    {
        Site site;
        QString executablePath;
        QUuid stopRevision;
        friend bool operator==(const RunningSnapshot &, const RunningSnapshot &) = default;
    };

    /// One site that the restart stopped; `revision` is the site's stop revision right after that
    /// stop, or after the failed start that followed it.
    struct RestartAttempt
    {
        RunningSnapshot previous;
        QUuid revision;
        friend bool operator==(const RestartAttempt &, const RestartAttempt &) = default;
    };

    /// The executable a site was brought back onto by `restore`, valid while the site's stop
    /// revision is still `revision`.
    struct RecoveredExecutable
    {
        QString path;
        QUuid revision;
        friend bool operator==(const RecoveredExecutable &, const RecoveredExecutable &) = default;
    };

    /// The managers are not owned; the app model that owns them outlives the workflow.
    RuntimeSiteWorkflow(SiteManager *sites, RuntimeManager *runtimes, QObject *parent = nullptr);
    ~RuntimeSiteWorkflow() override;

    /// A change operation runs.
    bool isBusy() const { return m_isBusy; }
    /// The sites this workflow is stopping and starting at this moment.
    const std::set<QUuid> &restartingSiteIDs() const { return m_restartingSiteIDs; }
    const std::map<QUuid, RecoveredExecutable> &recoveredExecutables() const
    {
        return m_recoveredExecutables;
    }

    /// Throws KIVError "Wait for the current runtime operation to finish." while this workflow or
    /// the runtime manager runs an operation of its own.
    void requireIdle() const;

    /// The site's pin for the family: its stored version first, then the project's pin files (never
    /// the manifest). Throws what reading a pin file throws.
    static std::optional<RuntimeProjectPin> pin(const Site &site, RuntimeFamily family);
    /// Whether sites of this kind run on the family: PHP and Laravel sites on PHP, Node.js sites
    /// on Node.js, none on Bun.
    static bool uses(RuntimeFamily family, const Site &site);
    /// The stored version pin of the site for the family.
    static std::optional<QString> pinnedVersion(const Site &site, RuntimeFamily family);

    /// The running sites of the family, in registry order, with the executable each runs and its
    /// stop revision. Changes no site. Throws KIVError when a running site resolves to nothing, and
    /// what the resolution throws.
    std::vector<RunningSnapshot> runningSnapshot(RuntimeFamily family);

    /// Restarts, one after another, the snapshot sites whose executable changed (with `forcing`:
    /// that run on that installation), appending one attempt per site it stopped to `*attempts`,
    /// which the caller keeps alive until the task ends. Throws KIVError "Could not start the
    /// selected runtime:" with one line per failed site, or CancellationError when `cancel` fires.
    QCoro::Task<> restartChangedSites(std::vector<RunningSnapshot> snapshots, RuntimeFamily family,
                                      std::optional<RuntimeInstallation> forcing,
                                      std::vector<RestartAttempt> *attempts, CancellationToken cancel);

    /// Puts the previous default back (unless someone else chose a default since, when
    /// `expectedDefaultRevision` is given) and brings the stopped sites back onto their previous
    /// executables, last stopped first. Never throws: returns "" or "\n\n" followed by one line per
    /// thing put back and per thing that could not be. When `cancel` has fired the default is still
    /// put back but no site is touched and the text is empty.
    QCoro::Task<QString> restore(std::optional<RuntimeInstallation> previousDefault,
                                 std::vector<RestartAttempt> attempts, RuntimeFamily family,
                                 std::optional<QUuid> expectedDefaultRevision, CancellationToken cancel);

    /// Makes an installed runtime the default of its family and restarts the running sites whose
    /// runtime changed; on failure restores the previous default and those sites and throws the
    /// failure followed by what the restore did.
    QCoro::Task<> makeDefault(RuntimeInstallation installation, CancellationToken cancel = {});
    /// Removes a managed runtime, refusing while a site still uses it.
    QCoro::Task<> uninstall(RuntimeInstallation installation);

    /// Installs a catalogue release for a switch to a managed runtime; throws to fail the switch.
    using ReleaseInstall = std::function<QCoro::Task<>(RuntimeRelease release, CancellationToken cancel)>;
    /// Moves the user from an external runtime to its managed replacement, which becomes the
    /// family's default through `makeDefault`; the external runtime stays. `target` is what
    /// `RuntimeSources::transitionTarget` offered: a choice that is no longer current is refused.
    /// A release target is installed first with `operation`, through the install pipeline that
    /// does not move the default itself. Throws KIVError, or CancellationError when `cancel` fired.
    QCoro::Task<> switchToManaged(RuntimeInstallation installation, RuntimeSources::TransitionTarget target,
                                  ReleaseInstall operation, CancellationToken cancel = {});
    /// The same with the runtime manager's own install.
    QCoro::Task<> switchToManaged(RuntimeInstallation installation, RuntimeSources::TransitionTarget target,
                                  CancellationToken cancel = {});

    // Installs and PHP configuration changes under running sites.

    // A change's `operation` is one step it runs inside its transaction (an install, or an edit of
    // PHP configuration files), on the main thread: it throws to fail the change, and is called at
    // most once and not kept.

    /// The caller's last check after the new files are in place and before the default moves or
    /// a site restarts. Throws to refuse; an empty check checks nothing.
    using ActivationCheck = std::function<void()>;

    /// Installs a catalogue release through the install pipeline with the standard install
    /// operation, no activation check and a full inventory refresh.
    QCoro::Task<> install(RuntimeRelease release, CancellationToken cancel = {});
    /// The install pipeline: runs `operation`, which must leave the release installed (a managed
    /// PHP version that is installed already is refreshed inside the configuration transaction of
    /// that runtime), checks that the release is installed, runs `validateBeforeActivation`,
    /// makes the release the default when `shouldAdvanceDefault` says so and nobody changed the
    /// default meanwhile, and restarts the running sites whose runtime changed. On failure the
    /// default and the restarted sites are put back first (whatever `cancel` says), and the
    /// failure is thrown with what was put back; the installed release is never removed. Throws
    /// KIVError, or CancellationError when `cancel` fired.
    QCoro::Task<> install(RuntimeRelease release, bool phpOnlyRefresh,
                          ActivationCheck validateBeforeActivation, RunStep operation,
                          CancellationToken cancel = {});
    /// The pipeline with the standard install operation, for an update the user reviewed:
    /// `validateBeforeActivation` refuses when what was reviewed changed meanwhile.
    QCoro::Task<> installReviewed(RuntimeRelease release, bool phpOnlyRefresh,
                                  ActivationCheck validateBeforeActivation, CancellationToken cancel = {});
    /// The runtime manager's install of `release`, failing with its last error or its
    /// cancellation. The operation refers to this workflow and must not outlive it.
    RunStep standardInstallOperation(RuntimeRelease release, bool phpOnlyRefresh);
    /// Whether installing `release` moves the family's default from `previousDefault`: only a
    /// newer update of the same release line of a managed default, and never a preview over a
    /// stable default.
    static bool shouldAdvanceDefault(const RuntimeRelease &release,
                                     const std::optional<RuntimeInstallation> &previousDefault);

    /// Changes one PHP runtime's configuration as a transaction: records its profile and engine,
    /// runs `operation`, proves that PHP and PHP-FPM start without start-up errors, and restarts
    /// the running sites on that runtime. On failure the recorded files are put back and the
    /// restarted sites restarted on them. Throws KIVError "PHP configuration changes require a
    /// PHP runtime." for another family, the failure followed by what was restored, or
    /// CancellationError.
    QCoro::Task<> reconfigure(RuntimeInstallation installation, RunStep operation,
                              CancellationToken cancel = {});
    /// The same for a change of the global PHP defaults, which every PHP runtime reads: every PHP
    /// runtime is validated, then the running PHP sites of every runtime restart.
    QCoro::Task<> reconfigureDefaults(RunStep operation, CancellationToken cancel = {});

Q_SIGNALS:
    void busyChanged();
    void restartingSiteIDsChanged();

private:
    /// Sets `isBusy` for its lifetime; the change operations hold one from their admission on.
    class BusyScope
    {
    public:
        explicit BusyScope(RuntimeSiteWorkflow *workflow);
        ~BusyScope();
        BusyScope(const BusyScope &) = delete;
        BusyScope &operator=(const BusyScope &) = delete;

    private:
        QPointer<RuntimeSiteWorkflow> m_workflow;
    };

    /// Removes a site from `restartingSiteIDs` when its turn ends in any way.
    class RestartingScope
    {
    public:
        RestartingScope(RuntimeSiteWorkflow *workflow, QUuid site);
        ~RestartingScope();
        RestartingScope(const RestartingScope &) = delete;
        RestartingScope &operator=(const RestartingScope &) = delete;

    private:
        QPointer<RuntimeSiteWorkflow> m_workflow;
        QUuid m_site;
    };

    void setBusy(bool busy);
    void setRestarting(const QUuid &site, bool restarting);
    const Site *currentSite(const QUuid &id) const;
    /// The executable a restart moves the site to, or none when the site keeps its runtime.
    std::optional<QString> restartTarget(const Site &site, const RunningSnapshot &snapshot,
                                         RuntimeFamily family,
                                         const std::optional<RuntimeInstallation> &forcing) const;
    /// Brings one stopped site back; throws the reason it could not, and returns whether it did.
    QCoro::Task<bool> recover(RestartAttempt attempt, RuntimeFamily family, CancellationToken cancel);

    // Installs and PHP configuration changes under running sites.

    /// `reconfigure` without its admission: the caller has passed `requireIdle` and holds a
    /// BusyScope.
    QCoro::Task<> reconfigureLocked(RuntimeInstallation installation, RunStep operation,
                                    CancellationToken cancel);
    /// After a failed PHP configuration change: `restoreFiles` puts the files back, then the
    /// restarted PHP sites come back under a token of their own (a cancelled caller still gets
    /// them back). Always throws: the change's failure with what the recovery did to `subject`,
    /// `restored` when the files came back.
    QCoro::Task<> undoPHPChange(std::exception_ptr failure, std::function<void()> restoreFiles,
                                QString subject, QString restored, std::vector<RestartAttempt> attempts,
                                CancellationToken cancel);
    /// The executable's configuration profile, created or refreshed, after its safety checks.
    QCoro::Task<PHPConfigurationProfile> prepareProfile(QString executable, CancellationToken cancel);
    QCoro::Task<> installThroughManager(RuntimeRelease release, bool phpOnlyRefresh,
                                        CancellationToken cancel);
    static QCoro::Task<> runThenCheck(RunStep operation, ActivationCheck check, CancellationToken cancel);
    /// What a step threw, if anything (a Task cannot carry an exception_ptr as its value).
    struct StepFailure
    {
        std::exception_ptr error;
    };
    /// What the operation threw, or nothing.
    static QCoro::Task<StepFailure> failureOf(RunStep operation, CancellationToken cancel);
    /// Runs the install over a managed PHP version already installed, inside its configuration
    /// transaction, then refreshes the inventory whatever happened; returns the install's failure.
    /// Throws CancellationError when the workflow went away meanwhile.
    QCoro::Task<StepFailure> reinstallInPlace(RuntimeInstallation existing, RunStep operation,
                                              ActivationCheck validateBeforeActivation, bool phpOnlyRefresh,
                                              CancellationToken cancel);
    static bool isCancellation(const std::exception_ptr &error);
    /// The sentence of any failure: a KIVError's message, else the error's own description.
    static QString describe(const std::exception_ptr &error);

    SiteManager *m_sites = nullptr;       // not owned; the app model outlives the workflow
    RuntimeManager *m_runtimes = nullptr; // not owned
    bool m_isBusy = false;
    std::set<QUuid> m_restartingSiteIDs;
    std::map<QUuid, RecoveredExecutable> m_recoveredExecutables;
};

} // namespace kiv
