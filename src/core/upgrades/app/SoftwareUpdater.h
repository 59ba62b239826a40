#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/upgrades/app/AppUpdateFeed.h"

class QTimer;

namespace kiv {

class UserDefaults;

/// A failure of the updater itself, in its own error domain. The codes the app treats as no
/// failure at all: no update was found, the user cancelled the installation, the user chose to
/// install later.
class SoftwareUpdateError : public std::exception
{
public:
    static inline const QString domain = QStringLiteral("KIVSoftwareUpdate");
    enum Code
    {
        noUpdateFound = 1001,
        feedUnavailable = 2001,
        feedInvalid = 2002,
        signatureInvalid = 3001,
        downloadFailed = 3002,
        archiveInvalid = 3003,
        startFailed = 4001,
        installationFailed = 4005,
        installationCancelled = 4007,
        installationAuthorizeLater = 4008,
    };
    /// Why no update was offered, for `noUpdateFound`.
    enum Reason
    {
        onLatestVersion = 1,
        newerThanLatest = 2,
        systemTooOld = 3,
        systemTooNew = 4,
        hardwareDoesNotMatch = 5,
    };

    SoftwareUpdateError(int code, QString message, std::optional<int> reason = std::nullopt);

    int code() const { return m_code; }
    const QString &message() const { return m_message; }
    std::optional<int> reason() const { return m_reason; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    int m_code = 0;
    QString m_message;
    std::optional<int> m_reason;
    QByteArray m_utf8;
};

/// The app's side of an update cycle: where the feed is, whether a release may go on, what
/// came of a check, and whether the relaunch waits. Called on the main thread.
class SoftwareUpdaterDelegate
{
public:
    virtual ~SoftwareUpdaterDelegate() = default;
    virtual QString feedURL() = 0;
    /// Asked before every check; a false answer ends the cycle before it begins.
    virtual bool mayPerformCheck() = 0;
    /// Throws to refuse the release: nothing is downloaded or installed then.
    virtual void shouldProceed(const AppUpdateItem &item) = 0;
    virtual void didFindValidUpdate(const AppUpdateItem &item) = 0;
    virtual void didNotFindUpdate(const SoftwareUpdateError &error) = 0;
    virtual void didAbort(std::exception_ptr error) = 0;
    /// `error` is empty when the cycle ended without a failure.
    virtual void didFinishCycle(std::exception_ptr error) = 0;
    /// Returns true to hold the relaunch until `resume` is called (on the main thread).
    virtual bool shouldPostponeRelaunch(const AppUpdateItem &item, std::function<void()> resume) = 0;
};

/// KIV's own updater of the installed app: fetches the feed from the feed host, takes the newest
/// release with a higher build than the running one, checks its Ed25519 signature before
/// anything is downloaded, downloads the archive beside the installation while checking its
/// length and SHA-256 against the signed values, unpacks it there with the one safe extraction,
/// and, after the delegate's relaunch hand-off, swaps the new installation for the old one in
/// one rename and starts the new program. Its own settings (automatic checks, the time of the
/// last check) are kept in its user-defaults store.
///
/// Lives on the main thread. `changed()` follows every change of `canCheckForUpdates`,
/// `lastUpdateCheckDate` and `automaticallyChecksForUpdates`.
class SoftwareUpdater final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SoftwareUpdater)

public:
    enum class InstallChoice
    {
        install,
        later,
        cancel,
    };

    struct Settings
    {
        /// The raw 32-byte Ed25519 key that signs releases; without a usable one the updater
        /// does not start.
        QByteArray publicKey;
        std::optional<NetworkSessionConfiguration> session;
        /// The installed folder (`bin/KIV` inside) that an update replaces.
        QString installPrefix;
        /// The Debian package that installed the app ("kiv"): apt updates it, and this updater
        /// never starts.
        std::optional<QString> debianPackage;
        /// The running app's build number.
        std::int64_t currentBuild = 0;
        /// Where the updater keeps its own settings; none: in memory for this run.
        UserDefaults *store = nullptr;
        /// Asks the user whether to install a found release; none: "later".
        std::function<QCoro::Task<InstallChoice>(AppUpdateItem item)> askToInstall;
        /// Starts the newly installed program and quits this one.
        std::function<void(const QString &program)> relaunch;
        std::chrono::seconds automaticCheckInterval{86'400};
        std::function<QDateTime()> clock;
    };

    /// The store keys of the updater's own settings.
    static inline const QString automaticChecksKey = QStringLiteral("updaterAutomaticallyChecks");
    static inline const QString lastCheckKey = QStringLiteral("updaterLastCheckTime");

    SoftwareUpdater(Settings settings, SoftwareUpdaterDelegate *delegate, QObject *parent = nullptr);
    ~SoftwareUpdater() override;

    /// Starts the updater; throws SoftwareUpdateError when it cannot run. Starting twice is
    /// harmless.
    void start();
    bool isStarted() const { return m_started; }
    /// Whether a user check can start now (started, no cycle running).
    bool canCheckForUpdates() const;
    const std::optional<QDateTime> &lastUpdateCheckDate() const { return m_lastCheck; }
    bool automaticallyChecksForUpdates() const { return m_automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool automatic);

    /// Starts a user-initiated cycle unless one runs; returns at once.
    void checkForUpdates();
    /// The running cycle, for callers that wait for its end.
    QCoro::Task<> waitForCycle();

Q_SIGNALS:
    void changed();
    void cycleEnded();

private:
    QCoro::Task<> runCycle(bool userInitiated, CancellationToken cancel);
    QCoro::Task<AppUpdateItem> fetchNewestItem(QString feed, CancellationToken cancel);
    QCoro::Task<> install(AppUpdateItem item, CancellationToken cancel);
    QCoro::Task<> waitForRelaunchHandOff(AppUpdateItem item);
    void beginCycle(bool userInitiated);
    void endCycle(std::exception_ptr error);
    void setCycleRunning(bool running);
    void setLastCheck(QDateTime time);
    void scheduleAutomaticCheck();
    QDateTime now() const;

    Settings m_settings;
    SoftwareUpdaterDelegate *m_delegate = nullptr; // not owned; outlives us
    bool m_started = false;
    bool m_cycleRunning = false;
    bool m_automaticChecks = true;
    std::optional<QDateTime> m_lastCheck;
    std::optional<QCoro::Task<>> m_cycle;
    CancellationToken m_cancel;
    QTimer *m_automaticTimer = nullptr; // child
};

} // namespace kiv
