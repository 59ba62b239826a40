#include "app/model/AppUpdates.h"

#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>

#include <qcoro/qcorotimer.h>

#include "BuildSettings.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/OperationRunner.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVAppUpdatePolicy.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

/// How often the relaunch looks again whether a program of this app still runs.
constexpr auto childProcessPoll = 100ms;

/// Whether a program this app started, or one of theirs, still runs. A zombie has ended and only
/// waits to be reaped; an unreadable process table counts as running, since nothing is known.
bool hasRunningChildProcesses()
{
    std::vector<OwnedCommandChildren::ProcessEntry> table;
    try {
        table = OwnedCommandChildren::processTable();
    } catch (const KIVError &) {
        return true;
    }
    for (const OwnedCommandChildren::Identity &child : OwnedCommandChildren::snapshot(::getpid(), table)) {
        const auto entry = std::find_if(table.begin(), table.end(), [&child](const auto &process) {
            return process.identity.pid == child.pid;
        });
        if (entry != table.end() && !entry->isZombie()) {
            return true;
        }
    }
    return false;
}

QCoro::Task<> appModelGone()
{
    throw CancellationError();
    co_return;
}

/// The folder the running app was installed in (`<prefix>/bin/KIV`); empty for a program that
/// runs from a build tree, which an update must never replace.
QString installPrefix()
{
    const QFileInfo folder(QCoreApplication::applicationDirPath());
    if (folder.fileName() != QLatin1String("bin")) {
        return {};
    }
    return QFileInfo(folder.absolutePath()).canonicalFilePath();
}

/// Asks in a window of its own whether to install a found release now.
QCoro::Task<SoftwareUpdater::InstallChoice> askToInstall(AppUpdateItem item)
{
    // A headless app cannot ask; the release waits for a window.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        co_return SoftwareUpdater::InstallChoice::later;
    }
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Software Update"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("KIV %1 (%2) is available.").arg(item.displayVersion, item.buildVersion));
    box->setInformativeText(QStringLiteral("KIV stops its sites and services, installs the update and opens "
                                           "again."));
    QPushButton *install = box->addButton(QStringLiteral("Install and Relaunch"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->open();
    co_await NextSignal(box.get(), &QMessageBox::finished);
    co_return box->clickedButton() == install ? SoftwareUpdater::InstallChoice::install
                                              : SoftwareUpdater::InstallChoice::later;
}

/// Starts the new program once this process has ended (it holds the data root's lock until
/// then), and ends this one.
void relaunch(const QString &program)
{
    const QString script =
        QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; exec \"$0\"");
    QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, program,
                                                        QString::number(QCoreApplication::applicationPid())});
    QCoreApplication::exit(0);
}

/// The shut-down, then the wait until no process this app started runs any more, however long
/// that takes: the new version must not meet a server of the old one still running.
QCoro::Task<> shutDownForRelaunch(QPointer<OperationRunner> runner, AppUpdates::ShutDown shutDown)
{
    if (!runner) {
        co_return;
    }
    co_await shutDown();
    // Each stop step of the shut-down gives up after its limit; the relaunch does not.
    while (runner && hasRunningChildProcesses()) {
        co_await QCoro::sleepFor(childProcessPoll);
    }
}

} // namespace

QString AppUpdates::settingsFile() const
{
    return m_updaterDefaults->filePath();
}

AppUpdates::AppUpdates(OperationRunner &runner, ShutDown shutDown, RuntimeManager &runtimes,
                       RuntimeInstallQueue &runtimeDownloads, AppRuntimeChanges &runtimeChanges,
                       ServiceManager &services, UserDefaults &defaults,
                       std::optional<NetworkSessionConfiguration> downloadSession,
                       std::optional<QString> debianPackage)
    : m_updaterDefaults(std::make_unique<UserDefaults>(QStringLiteral("updater"),
                                                       QFileInfo(defaults.filePath()).absolutePath() +
                                                           QStringLiteral("/updater.ini")))
{
    NativeAppUpdater::Settings app{
        .shortVersion = QString::fromUtf8(BuildSettings::productVersion),
        .buildVersion = QString::fromUtf8(BuildSettings::buildNumber),
        .updater =
            {
                .publicKey = QByteArray::fromBase64(KIVAppUpdatePolicy::publicKey().toLatin1()),
                .session = std::move(downloadSession),
                .installPrefix = installPrefix(),
                .debianPackage = std::move(debianPackage),
                .currentBuild = QString::fromUtf8(BuildSettings::buildNumber).toLongLong(),
                .store = m_updaterDefaults.get(),
                .askToInstall = askToInstall,
                .relaunch = relaunch,
            },
    };
    m_coordinator = std::make_unique<UpdateCoordinator>(&runtimes, &services, &runtimeDownloads, &defaults,
                                                        std::move(app), UpdateCoordinator::Options{});
    const QPointer<OperationRunner> self(&runner);
    const QPointer<AppRuntimeChanges> changes(&runtimeChanges);
    m_coordinator->setRecord([self](const QString &text, bool failed) {
        if (self) {
            self->record(text, failed);
        }
    });
    m_coordinator->setInstallRuntime([changes](RuntimeRelease release, CancellationToken cancel) {
        if (!changes) {
            return appModelGone();
        }
        return changes->installAndWait(std::move(release), std::move(cancel));
    });
    // Both gates ask afresh whether the sibling product runs: the schedule may come due just after it
    // started.
    m_coordinator->setMayUpdate(
        [self] { return self && self->didLoad() && !self->isShuttingDown() && !self->requiresRelaunch(); });
    m_coordinator->setMayUpdateServices([self] { return self && !self->requiresRelaunch(); });
    m_coordinator->app().setPrepareForRelaunch(
        [self, shutDown = std::move(shutDown)] { return shutDownForRelaunch(self, shutDown); });
}

AppUpdates::~AppUpdates() = default;

} // namespace kiv
