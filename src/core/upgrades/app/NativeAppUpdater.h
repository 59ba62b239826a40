#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/upgrades/app/SoftwareUpdater.h"

namespace kiv {

/// Keeps the app itself up to date through KIV's software updater: gives it the feed location,
/// accepts only releases whose archive the app-update policy admits, turns the outcomes of a
/// check into one-line texts, mirrors the updater's state for the pages, and holds the relaunch
/// into a new version back until `prepareForRelaunch` (the app's orderly shut-down) has ended.
///
/// Lives on the main thread. `changed()` follows every change of an observed value, and only a
/// real change.
class NativeAppUpdater final : public QObject, public SoftwareUpdaterDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NativeAppUpdater)

public:
    struct Settings
    {
        /// The running app's version ("1.4.2") and build ("318"), as the installation names them.
        std::optional<QString> shortVersion;
        std::optional<QString> buildVersion;
        SoftwareUpdater::Settings updater;
    };
    using RelaunchPreparation = std::function<QCoro::Task<>()>;

    static inline const QString refusedRelease = QStringLiteral(
        "KIV\u2019s update has an unexpected download address or release format. Nothing was installed.");

    explicit NativeAppUpdater(Settings settings, QObject *parent = nullptr);
    ~NativeAppUpdater() override;

    /// "1.4.2 (318)"; "0.1.0" and "1" stand in for a missing version and build.
    const QString &installedVersion() const { return m_installedVersion; }
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    bool isChecking() const { return m_isChecking; }
    const std::optional<QDateTime> &checkedAt() const { return m_checkedAt; }
    /// The accepted release, "2.0.0 (57)".
    const std::optional<QString> &availableVersion() const { return m_availableVersion; }
    const std::optional<QString> &resultMessage() const { return m_resultMessage; }
    const std::optional<QString> &error() const { return m_error; }
    bool automaticallyChecks() const { return m_automaticallyChecks; }
    /// Passed on to the updater when it differs from the updater's own setting.
    void setAutomaticallyChecks(bool automatic);
    /// Work that must end before the app relaunches into a new version; none: no wait.
    void setPrepareForRelaunch(RelaunchPreparation prepare) { m_prepareForRelaunch = std::move(prepare); }

    /// Starts the updater once; a failure lands in `error` and the next call tries again.
    void start();
    bool isStarted() const { return m_started; }
    /// The user's check: starts the updater, then asks it for a check when one can start now.
    void check();

    SoftwareUpdater &updater() { return *m_updater; }

    // The updater's questions and notices.
    QString feedURL() override;
    bool mayPerformCheck() override;
    void shouldProceed(const AppUpdateItem &item) override;
    void didFindValidUpdate(const AppUpdateItem &item) override;
    void didNotFindUpdate(const SoftwareUpdateError &error) override;
    void didAbort(std::exception_ptr error) override;
    void didFinishCycle(std::exception_ptr error) override;
    bool shouldPostponeRelaunch(const AppUpdateItem &item, std::function<void()> resume) override;

    /// The archive rule: an address, the type "application", not information only, and an
    /// address, version, build and size the app-update policy admits.
    static bool accepts(const AppUpdateItem &item);
    /// The text for a notice that no release was found, by its reason.
    static QString resultMessageFor(std::optional<int> reason);

Q_SIGNALS:
    void changed();

private:
    void finish(std::exception_ptr error);
    void mirrorUpdater();
    QCoro::Task<> prepareThenResume(std::function<void()> resume);
    void setCanCheckForUpdates(bool value);
    void setIsChecking(bool value);
    void setCheckedAt(std::optional<QDateTime> value);
    void setAvailableVersion(std::optional<QString> value);
    void setResultMessage(std::optional<QString> value);
    void setError(std::optional<QString> value);
    void storeAutomaticallyChecks(bool value);

    QString m_installedVersion;
    bool m_canCheckForUpdates = false;
    bool m_isChecking = false;
    std::optional<QDateTime> m_checkedAt;
    std::optional<QString> m_availableVersion;
    std::optional<QString> m_resultMessage;
    std::optional<QString> m_error;
    bool m_automaticallyChecks = true;
    RelaunchPreparation m_prepareForRelaunch;
    std::unique_ptr<SoftwareUpdater> m_updater;
    bool m_started = false;
    std::optional<QCoro::Task<>> m_relaunchTask;
};

} // namespace kiv
