#include "core/upgrades/app/NativeAppUpdater.h"

#include <QPointer>

#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

QString versionText(const QString &version, const QString &build)
{
    return version + QStringLiteral(" (") + build + QLatin1Char(')');
}

} // namespace

NativeAppUpdater::NativeAppUpdater(Settings settings, QObject *parent)
    : QObject(parent)
    , m_installedVersion(versionText(settings.shortVersion.value_or(QStringLiteral("0.1.0")),
                                     settings.buildVersion.value_or(QStringLiteral("1"))))
{
    m_updater = std::make_unique<SoftwareUpdater>(std::move(settings.updater), this);
    // The updater may report from anywhere in a cycle; the mirror runs after it on the main loop,
    // and not at all once this object is gone.
    connect(m_updater.get(), &SoftwareUpdater::changed, this, &NativeAppUpdater::mirrorUpdater,
            Qt::QueuedConnection);
    m_canCheckForUpdates = m_updater->canCheckForUpdates();
    m_checkedAt = m_updater->lastUpdateCheckDate();
    m_automaticallyChecks = m_updater->automaticallyChecksForUpdates();
}

NativeAppUpdater::~NativeAppUpdater() = default;

void NativeAppUpdater::setAutomaticallyChecks(bool automatic)
{
    storeAutomaticallyChecks(automatic);
    if (m_updater->automaticallyChecksForUpdates() != m_automaticallyChecks) {
        m_updater->setAutomaticallyChecksForUpdates(m_automaticallyChecks);
    }
}

void NativeAppUpdater::start()
{
    if (m_started) {
        return;
    }
    try {
        m_updater->start();
        m_started = true;
    } catch (const std::exception &failure) {
        setError(describeError(failure));
    }
}

void NativeAppUpdater::check()
{
    start();
    if (!m_started || !m_updater->canCheckForUpdates()) {
        return;
    }
    setError(std::nullopt);
    m_updater->checkForUpdates();
}

QString NativeAppUpdater::feedURL()
{
    return KIVAppUpdatePolicy::feedURL().toString(QUrl::FullyEncoded);
}

bool NativeAppUpdater::mayPerformCheck()
{
    setIsChecking(true);
    setError(std::nullopt);
    setResultMessage(std::nullopt);
    return true;
}

void NativeAppUpdater::shouldProceed(const AppUpdateItem &item)
{
    if (!accepts(item)) {
        setAvailableVersion(std::nullopt);
        throw KIVError(refusedRelease);
    }
}

void NativeAppUpdater::didFindValidUpdate(const AppUpdateItem &item)
{
    setIsChecking(false);
    if (accepts(item)) {
        setAvailableVersion(versionText(item.displayVersion, item.buildVersion));
        setResultMessage(std::nullopt);
        setError(std::nullopt);
    }
}

void NativeAppUpdater::didNotFindUpdate(const SoftwareUpdateError &error)
{
    setIsChecking(false);
    setAvailableVersion(std::nullopt);
    setError(std::nullopt);
    setResultMessage(resultMessageFor(error.reason()));
}

void NativeAppUpdater::didAbort(std::exception_ptr error)
{
    finish(std::move(error));
}

void NativeAppUpdater::didFinishCycle(std::exception_ptr error)
{
    finish(std::move(error));
}

bool NativeAppUpdater::shouldPostponeRelaunch(const AppUpdateItem &, std::function<void()> resume)
{
    if (!m_prepareForRelaunch) {
        return false;
    }
    m_relaunchTask.emplace(prepareThenResume(std::move(resume)));
    return true;
}

QCoro::Task<> NativeAppUpdater::prepareThenResume(std::function<void()> resume)
{
    // Copied first: the preparation is the app's shut-down, which may outlive nothing here.
    const RelaunchPreparation prepare = m_prepareForRelaunch;
    co_await prepare();
    resume();
}

bool NativeAppUpdater::accepts(const AppUpdateItem &item)
{
    return item.archiveURL && item.installationType == QLatin1String("application") &&
           !item.informationOnly &&
           KIVAppUpdatePolicy::acceptsArchive(*item.archiveURL, item.displayVersion, item.buildVersion,
                                              item.length);
}

QString NativeAppUpdater::resultMessageFor(std::optional<int> reason)
{
    switch (reason.value_or(0)) {
    case SoftwareUpdateError::onLatestVersion:
        return QStringLiteral("KIV is up to date.");
    case SoftwareUpdateError::newerThanLatest:
        return QStringLiteral("This version is newer than the latest published release.");
    case SoftwareUpdateError::systemTooOld:
    case SoftwareUpdateError::systemTooNew:
        return QStringLiteral("The latest release needs a different version of Linux.");
    case SoftwareUpdateError::hardwareDoesNotMatch:
        return QStringLiteral("The latest release is not available for this computer.");
    default:
        return QStringLiteral("No compatible update is available.");
    }
}

void NativeAppUpdater::finish(std::exception_ptr error)
{
    setIsChecking(false);
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const SoftwareUpdateError &failure) {
        const int code = failure.code();
        if (code == SoftwareUpdateError::noUpdateFound ||
            code == SoftwareUpdateError::installationCancelled ||
            code == SoftwareUpdateError::installationAuthorizeLater) {
            return;
        }
        setError(failure.message());
    } catch (const std::exception &failure) {
        setError(describeError(failure));
    }
}

void NativeAppUpdater::mirrorUpdater()
{
    setCanCheckForUpdates(m_updater->canCheckForUpdates());
    setCheckedAt(m_updater->lastUpdateCheckDate());
    storeAutomaticallyChecks(m_updater->automaticallyChecksForUpdates());
}

void NativeAppUpdater::setCanCheckForUpdates(bool value)
{
    if (m_canCheckForUpdates != value) {
        m_canCheckForUpdates = value;
        Q_EMIT changed();
    }
}

void NativeAppUpdater::setIsChecking(bool value)
{
    if (m_isChecking != value) {
        m_isChecking = value;
        Q_EMIT changed();
    }
}

void NativeAppUpdater::setCheckedAt(std::optional<QDateTime> value)
{
    if (m_checkedAt != value) {
        m_checkedAt = std::move(value);
        Q_EMIT changed();
    }
}

void NativeAppUpdater::setAvailableVersion(std::optional<QString> value)
{
    if (m_availableVersion != value) {
        m_availableVersion = std::move(value);
        Q_EMIT changed();
    }
}

void NativeAppUpdater::setResultMessage(std::optional<QString> value)
{
    if (m_resultMessage != value) {
        m_resultMessage = std::move(value);
        Q_EMIT changed();
    }
}

void NativeAppUpdater::setError(std::optional<QString> value)
{
    if (m_error != value) {
        m_error = std::move(value);
        Q_EMIT changed();
    }
}

void NativeAppUpdater::storeAutomaticallyChecks(bool value)
{
    if (m_automaticallyChecks != value) {
        m_automaticallyChecks = value;
        Q_EMIT changed();
    }
}

} // namespace kiv
