#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/control/ManagedUpdatePreferences.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/foundation/UpdateCheckFrequency.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/software/RuntimeRelease.h"
#include "core/upgrades/app/NativeAppUpdater.h"

namespace kiv {

class ManagedUpdateBatch;
class RuntimeInstallQueue;
class RuntimeManager;
class ServiceManager;
class UserDefaults;

/// Keeps the components KIV installed for the user up to date: managed PHP, Node.js and Bun
/// runtime lines and the engines of the service instances. Lists them with their update state,
/// checks the runtime catalogues and the engine packages by hand and on a schedule, and runs
/// updates one at a time through its batch, by hand or automatically every six hours when the
/// user allows it. It also holds the updater of the app itself, which it only starts.
///
/// Lives on the main thread. Every change of an observed value (frequency, the two checking
/// flags, error, preferences, lastCheck) emits `changed()` once, and only when it differs. The
/// batch and the managers it reads publish their own changes.
class UpdateCoordinator final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateCoordinator)

public:
    /// One row of an updatable component.
    struct Item
    {
        QString id; ///< runtime:php:8.4, external:/usr/bin/php8.2 or service:<UUID>
        QString title;
        QString subtitle;
        QString installedVersion;
        std::optional<QString> availableVersion;
        std::optional<QString> source;
        bool canUpdate = false;
        bool isExcluded = false;
        QString status;
        std::optional<QString> progress;
        std::optional<QString> failure;
        std::optional<QString> pendingReason;
        bool isService = false;

        friend bool operator==(const Item &, const Item &) = default;
    };

    /// Installs one runtime release and returns once it is installed; throws the install's
    /// failure or CancellationError.
    using RuntimeInstaller = std::function<QCoro::Task<>(RuntimeRelease release, CancellationToken cancel)>;
    /// Writes one line to the app's activity log.
    using Recorder = std::function<void(const QString &text, bool failed)>;
    /// Whether the app lets updates run now; none: always.
    using Gate = std::function<bool()>;

    struct Options
    {
        /// The current time; tests move it.
        std::function<QDateTime()> clock;
        /// Between two passes of the scheduling loop.
        std::chrono::milliseconds loopPeriod = std::chrono::seconds(60);
        /// How often a full check looks whether a runtime check started elsewhere has ended.
        std::chrono::milliseconds runtimeCheckPoll = std::chrono::milliseconds(100);
        /// Refreshes the runtime catalogue; none: the runtime manager's own sources.
        RunStep refreshCatalog;
    };

    /// The user-defaults keys of the catalogue check frequency and of the last catalogue time.
    static inline const QString frequencyKey = QStringLiteral("runtimeUpdateFrequency");
    static inline const QString lastRuntimeCheckKey = QStringLiteral("lastRuntimeUpdateCheck");
    /// The preferences file, directly in the data root.
    static inline const QString preferencesFileName = QStringLiteral("update-preferences.json");

    /// Reads the frequency and the last catalogue time from `defaults` and the preferences file
    /// from the runtime manager's data root; a damaged file leaves automatic updates off and says
    /// why in `error`. The managers, queue and defaults are not owned and must outlive it.
    UpdateCoordinator(RuntimeManager *runtimes, ServiceManager *services, RuntimeInstallQueue *downloads,
                      UserDefaults *defaults, NativeAppUpdater::Settings app, Options options,
                      QObject *parent = nullptr);
    ~UpdateCoordinator() override;

    NativeAppUpdater &app() { return *m_app; }
    ManagedUpdateBatch &batch() { return *m_batch; }

    UpdateCheckFrequency frequency() const { return m_frequency; }
    /// Stores the frequency, also when it is unchanged.
    void setFrequency(UpdateCheckFrequency frequency);
    bool isCheckingRuntimes() const { return m_isCheckingRuntimes; }
    bool isChecking() const { return m_isChecking; }
    const std::optional<QString> &error() const { return m_error; }
    const ManagedUpdatePreferences &preferences() const { return m_preferences; }
    /// The end of the last full check without an error in this run.
    const std::optional<QDateTime> &lastCheck() const { return m_lastCheck; }
    /// The catalogue time of the last successful runtime check, kept in user defaults.
    const std::optional<QDateTime> &savedRuntimeCheck() const { return m_savedRuntimeCheck; }

    void setInstallRuntime(RuntimeInstaller installer) { m_installRuntime = std::move(installer); }
    void setRecord(Recorder record) { m_record = std::move(record); }
    /// Asked before every pass of the schedule (catalogue checks and automatic updates) and again
    /// before its automatic updates are queued: a closed gate skips the pass silently.
    void setMayUpdate(Gate gate) { m_mayUpdate = std::move(gate); }
    /// Asked before each service update runs. The app closes it only while the sibling product
    /// holds the shared data folder, so a refused update fails with the coexistence guidance.
    void setMayUpdateServices(Gate gate) { m_mayUpdateServices = std::move(gate); }

    /// Every component with its update state, built afresh from the managers, the batch and the
    /// preferences: managed runtime lines, then external runtimes, family by family (PHP,
    /// Node.js, Bun), then the service instances.
    std::vector<Item> items() const;
    /// Rows that can be updated now and are not excluded.
    int eligibleUpdateCount() const;
    /// The same count over rows already read from items(), for a caller that shows them too.
    static int eligibleUpdateCount(const std::vector<Item> &rows);
    /// Nothing while automatic updates are off; now before the first attempt; else six hours
    /// after the last one.
    std::optional<QDateTime> nextAutomaticCheck() const;

    /// Writes `preferences` whole to the preferences file and makes them current. On failure the
    /// current preferences stay and `error` says why; returns whether it was written.
    bool save(const ManagedUpdatePreferences &preferences);

    /// Starts the app updater and the scheduling loop unless the loop runs.
    void start();
    /// Ends the loop, the batch (queued jobs end cancelled) and any check in progress, whoever
    /// started it, and returns when all have ended.
    QCoro::Task<> stop();
    /// Checks the runtime catalogue and then the service engine updates.
    QCoro::Task<> checkNow(CancellationToken cancel = {});
    /// Checks the runtime catalogue only.
    QCoro::Task<> checkRuntimesNow(CancellationToken cancel = {});
    /// Queues an update for each identifier that has a target and can be updated now. With
    /// `respectsExclusions` an excluded component is skipped when its turn comes; with
    /// `automatic` every job is skipped once automatic updates were turned off.
    void enqueue(const std::vector<QString> &ids, bool respectsExclusions, bool automatic);

Q_SIGNALS:
    void changed();
    /// Wakes the scheduling loop from its pause; sent by `stop()`.
    void loopInterrupted();
    void loopEnded();

private:
    /// The rows of the family's managed installations, one per version.
    std::vector<Item> managedRuntimeItems(RuntimeFamily family, bool catalogueChecked) const;
    /// The rows of the family's installations managed outside KIV, which only say so.
    std::vector<Item> externalRuntimeItems(RuntimeFamily family) const;
    std::vector<Item> serviceItems() const;
    struct ServiceTarget
    {
        ServiceInstance instance;
        QString packageID;
    };
    using Target = std::variant<RuntimeRelease, ServiceTarget>;

    std::optional<Target> target(const QString &id) const;
    /// The catalogue error when it leaves a row unchecked: none when only the catalogues of
    /// families without a KIV-managed installation failed.
    std::optional<QString> uncheckedRuntimesError() const;
    void readPreferences();
    void setError(std::optional<QString> error);
    void setPreferences(ManagedUpdatePreferences preferences);
    void setCheckingRuntimes(bool checking);
    void setChecking(bool checking);
    /// A check's token: cancelled with its caller's token or by `stop()`, while it lives.
    struct CheckToken
    {
        CancellationToken token;
        CancellationToken::Registration byCaller;
        CancellationToken::Registration byStop;
    };
    CheckToken checkToken(const CancellationToken &cancel) const;
    void setLastCheck(std::optional<QDateTime> time);
    QDateTime now() const;

    QCoro::Task<> runLoop(CancellationToken cancel);
    QCoro::Task<> runPass(CancellationToken cancel);
    std::optional<QString> reasonToSkip(const QString &id, bool respectsExclusions, bool automatic) const;
    QCoro::Task<> runJob(QString id, Target target, Item row, CancellationToken cancel);
    /// Whether an update was carried out: false when the offer went away meanwhile.
    QCoro::Task<bool> updateService(ServiceTarget target, CancellationToken cancel);
    QCoro::Task<bool> updateRuntime(QString id, RuntimeRelease release, CancellationToken cancel);

    RuntimeManager *m_runtimes = nullptr;       // not owned
    ServiceManager *m_services = nullptr;       // not owned
    RuntimeInstallQueue *m_downloads = nullptr; // not owned
    UserDefaults *m_defaults = nullptr;         // not owned
    Options m_options;
    std::unique_ptr<NativeAppUpdater> m_app;
    std::unique_ptr<ManagedUpdateBatch> m_batch;

    UpdateCheckFrequency m_frequency = UpdateCheckFrequency::daily;
    bool m_isCheckingRuntimes = false;
    std::optional<QString> m_error;
    ManagedUpdatePreferences m_preferences;
    bool m_isChecking = false;
    std::optional<QDateTime> m_lastCheck;
    RuntimeInstaller m_installRuntime;
    Recorder m_record;
    Gate m_mayUpdate;
    Gate m_mayUpdateServices;
    std::optional<QDateTime> m_savedRuntimeCheck;
    std::optional<QDateTime> m_lastAttempt;
    /// When a catalogue check last answered for every row, even if a catalogue of a family KIV
    /// installed nothing of failed: the schedule's check time, which the catalogue's own date is
    /// not while any family fails.
    std::optional<QDateTime> m_rowsCheckedAt;
    /// Catalogue checks in a row that left rows unchecked; each doubles the wait before the next.
    int m_failedRuntimeChecks = 0;

    std::optional<QCoro::Task<>> m_loop;
    bool m_loopRuns = false;
    CancellationToken m_loopCancel;
    /// Cancelled by `stop()`: every check runs under it as well as under its caller's token.
    CancellationToken m_checksCancel;
};

} // namespace kiv
