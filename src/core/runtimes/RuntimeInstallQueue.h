#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// Runs runtime downloads strictly one after another in the order they were asked for, and
/// tells per release whether it waits (and at which place), runs, is being cancelled or how it
/// ended. It knows nothing of installing: each request brings the operation that does it.
///
/// Lives on the main thread, like the operations it runs. A release is identified by its family
/// and version; outcomes stay visible until the same release is asked for again.
class RuntimeInstallQueue final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RuntimeInstallQueue)

public:
    struct Status
    {
        enum class Kind
        {
            queued,
            running,
            cancelling,
            completed,
            cancelled,
            failed,
        };
        Kind kind = Kind::queued;
        QString failure; ///< the error's sentence, for `failed` only

        static Status failed(QString failure) { return {Kind::failed, std::move(failure)}; }
        bool isPending() const;

        friend bool operator==(const Status &, const Status &) = default;
    };

    /// Installs one release; it must stop and put things back when the token fires, and then
    /// end with CancellationError (or return: a cancel already asked for still counts).
    using Operation = std::function<QCoro::Task<>(RuntimeRelease release, CancellationToken cancel)>;

    /// `isReady` is asked before every start: nothing starts while it is false. `progress` gives
    /// the running operation's own progress text.
    RuntimeInstallQueue(std::function<bool()> isReady, std::function<QString()> progress,
                        QObject *parent = nullptr);
    ~RuntimeInstallQueue() override;

    /// False, changing nothing, when the release is already waiting or running.
    bool enqueue(const RuntimeRelease &release, Operation operation);
    /// Cancels a waiting or running release; nothing for any other.
    void cancel(const RuntimeRelease &release);
    /// Cancels every waiting request and the running one, and starts nothing further.
    void cancelAll();
    /// `cancelAll()`, then waits until the running operation has ended.
    QCoro::Task<> cancelAndWait();

    std::optional<Status> status(const RuntimeRelease &release) const;
    bool isPending(const RuntimeRelease &release) const;
    /// The release as it was enqueued, while it is pending.
    std::optional<RuntimeRelease> pendingRelease(const RuntimeRelease &release) const;
    /// `release` with the update classification it had when it was enqueued, so a row can keep
    /// showing "update from x" after the catalogue has reclassified it.
    RuntimeRelease requestedRelease(const RuntimeRelease &release) const;
    /// The place among the waiting releases, from 1; nothing for any other state.
    std::optional<int> position(const RuntimeRelease &release) const;
    /// The running release's progress text; empty for every other release.
    QString progress(const RuntimeRelease &release) const;

    int pendingCount() const;
    bool isBusy() const { return pendingCount() > 0; }
    const std::optional<RuntimeRelease> &activeRelease() const { return m_activeRelease; }

    /// Called when a running request ends, with its final status (not for a cancelled waiter).
    std::function<void(const RuntimeRelease &release, const Status &status)> onCompletion;

    /// "<family>-<version>".
    static QString key(const RuntimeRelease &release);

Q_SIGNALS:
    void changed();
    void workerEnded();

private:
    struct Request
    {
        RuntimeRelease release;
        Operation operation;
    };

    void startWorker();
    QCoro::Task<> drain(CancellationToken workerCancel);
    std::optional<QString> nextQueued() const;
    void setStatus(const QString &key, Status status);
    void setActiveRelease(std::optional<RuntimeRelease> release);

    std::optional<RuntimeRelease> m_activeRelease;
    std::map<QString, Status> m_statuses;
    std::map<QString, RuntimeRelease> m_requestedReleases;
    QStringList m_order;
    std::map<QString, Request> m_requests;
    std::optional<QCoro::Task<>> m_worker;
    bool m_hasWorker = false;
    CancellationToken m_workerCancel;
    std::optional<CancellationToken> m_activeCancel;
    std::function<bool()> m_isReady;
    std::function<QString()> m_currentProgress;
};

} // namespace kiv
