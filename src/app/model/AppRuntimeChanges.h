#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/runtimes/RuntimeSources.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

class OperationRunner;
class RuntimeInstallQueue;
class RuntimeManager;
class RuntimeSiteWorkflow;

/// The app's runtime changes: making a runtime the default, moving an external one to KIV,
/// uninstalling, PHP configuration edits and queued installs. Each is guarded against queued
/// downloads, titled in the activity log and carried out by the runtime-change workflow, so that
/// running sites follow. Owned by the app's model, which outlives it; the runtime pages take it.
class AppRuntimeChanges final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppRuntimeChanges)
public:
    /// `dataRoot` is the folder the sibling product may hold, asked before each download.
    AppRuntimeChanges(OperationRunner &runner, QString dataRoot, RuntimeManager &runtimes,
                      RuntimeSiteWorkflow &siteWorkflow, RuntimeInstallQueue &downloads);

    /// A runtime change, install or download runs (or the first refresh does): the runtime
    /// controls of the pages are disabled meanwhile.
    bool isOperationInProgress() const;
    /// Runtime downloads may be queued: not while shutting down or while the sibling product holds
    /// the data folder.
    bool canQueueDownloads() const;

    /// Makes the runtime its family's default, restarting the running sites that follow it, and
    /// reports in the activity log. Returns the failure's sentence for the caller to show in
    /// place; nothing on success or cancellation.
    QCoro::Task<std::optional<QString>> makeDefault(RuntimeInstallation installation);
    /// Replaces an external runtime by its managed counterpart (downloading it first for a release
    /// target), which becomes the default; reports in the activity log. Never throws.
    QCoro::Task<> switchExternalToKIV(RuntimeInstallation installation,
                                      RuntimeSources::TransitionTarget target);
    /// Removes a managed runtime no site uses; reports in the activity log. Never throws.
    QCoro::Task<> uninstall(RuntimeInstallation installation);

    /// Runs `operation`, which writes a PHP runtime's new configuration, inside the workflow's
    /// transaction, refused while runtime downloads are queued. Records "Updated PHP VERSION
    /// configuration" on success; throws every failure, cancellation included, unrecorded.
    /// Cancelling `cancel` cancels the operation and the workflow's reconfiguration.
    QCoro::Task<> reconfigurePHPRuntime(RuntimeInstallation installation, RunStep operation,
                                        CancellationToken cancel = {});
    /// The same for an edit of the global PHP defaults; records "Updated global PHP defaults".
    QCoro::Task<> reconfigurePHPDefaults(RunStep operation);
    /// Queues the release's install, which the workflow runs once the runtime manager and the
    /// workflow are idle; does nothing while downloads cannot be queued. Returns at once.
    void install(const RuntimeRelease &release);
    /// Queues the release like `install` and waits until its request has ended; for runtime
    /// updates. Cancelling `cancel` cancels the request and returns once the queue has settled.
    /// Throws KIVError with the install's failure, or CancellationError.
    QCoro::Task<> installAndWait(RuntimeRelease release, CancellationToken cancel = {});
    /// The same for a caller that names a release by its family and version (the command line):
    /// a request for that version already queued or running, whatever package it was asked with,
    /// is joined and awaited as `installAndWait` awaits its own.
    QCoro::Task<> installOrJoin(RuntimeRelease release, CancellationToken cancel = {});

Q_SIGNALS:
    /// Whether an operation is in progress or downloads may be queued may have changed: the
    /// model's load, refresh or shut-down moved on. The managers' own signals tell the rest.
    void changed();

private:
    /// Refuses a runtime change while runtime downloads are queued.
    void requireNoQueuedDownloads() const;
    QCoro::Task<> makeDefaultUnlessQueued(RuntimeInstallation installation, CancellationToken cancel);
    QCoro::Task<> switchToKIVUnlessQueued(RuntimeInstallation installation,
                                          RuntimeSources::TransitionTarget target, CancellationToken cancel);
    QCoro::Task<> uninstallUnlessQueued(RuntimeInstallation installation, CancellationToken cancel);
    QCoro::Task<> reconfigureWithoutQueuedDownloads(std::optional<RuntimeInstallation> installation,
                                                    RunStep operation, CancellationToken cancel);
    /// Queues the release's install through the workflow.
    void enqueue(const RuntimeRelease &release);
    static QCoro::Task<> runQueuedInstall(QPointer<AppRuntimeChanges> changes, RuntimeRelease release,
                                          CancellationToken cancel);
    static QCoro::Task<> installWhenIdle(QPointer<AppRuntimeChanges> changes, RuntimeRelease release,
                                         CancellationToken cancel);

    OperationRunner &m_runner;
    QString m_dataRoot;
    RuntimeManager &m_runtimes;
    RuntimeSiteWorkflow &m_siteWorkflow;
    RuntimeInstallQueue &m_downloads;
};

} // namespace kiv
