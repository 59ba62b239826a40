#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/inspector/InspectorMailInboxState.h"
#include "core/services/instances/ServiceInstance.h"

class QTimer;

namespace kiv {

class InspectorMailClient;
class ServiceManager;

/// The captured-mail inbox of the chosen mail service: the newest 100 messages, narrowed by a
/// search the catcher runs (250 ms after the last change) and by an inbox filter, reloaded every
/// 3 seconds after the previous answer, and the selected message. Of overlapping loads only the
/// most recently started one applies its page. One page observes it at a time: loads run only
/// between `open` and `close`, and polling only while the page is on screen. Main thread.
class InspectorMailInbox final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InspectorMailInbox)
public:
    static inline const QString allInboxes = QStringLiteral("All Inboxes");

    /// `services` is not owned and outlives the inbox. `run` takes each step that may fail under
    /// the app's operation rules (waiting for the workspace, cancelled at shut-down) and throws
    /// what it threw.
    InspectorMailInbox(ServiceManager *services, StepRunner run, QObject *parent = nullptr);
    ~InspectorMailInbox() override;

    /// A page starts observing: a fresh session (no search, all inboxes, nothing selected) whose
    /// first load starts at once.
    void open();
    /// The page is gone: no load applies anything any more and nothing is polled.
    void close();
    /// Off screen: the inbox is not polled until `resumePolling`, which reads it at once.
    void pausePolling();
    void resumePolling();

    const InspectorMailInboxState &inboxState() const { return m_inboxState; }
    const std::optional<InspectorMailMessage> &message() const { return m_message; }
    const std::optional<QString> &error() const { return m_error; }
    bool isLoading() const { return m_isLoading; }
    bool isReviewingDeletion() const { return m_isReviewingDeletion; }
    bool isSettingUp() const { return m_isSettingUp; }
    const QString &search() const { return m_search; }
    /// The inbox filter: `allInboxes` or one inbox's name.
    const QString &inbox() const { return m_inbox; }
    /// The client of the source being shown; null while none runs.
    const std::shared_ptr<InspectorMailClient> &client() const { return m_client; }

    std::vector<ServiceInstance> instances() const;
    /// The mail service in use: the chosen one, else the first.
    std::optional<ServiceInstance> instance() const;
    bool isRunning() const;
    /// "<instance id or none>-<running>-<search>": a change starts a new refresh cycle.
    QString refreshKey() const;
    QStringList inboxes() const;
    std::vector<InspectorMailSummary> visibleMessages() const;
    /// The `.env` lines that send a Laravel application's mail to the chosen service.
    QString configuration() const;

    void chooseInstance(const QUuid &id);
    void setSearch(const QString &search);
    void setInbox(const QString &inbox);
    void select(std::optional<QString> id);
    void setError(std::optional<QString> error);
    /// Forgets a prepared reviewed deletion: its question was answered or had nothing to delete.
    void dropDeletionReview() { m_deletionReview.reset(); }

    /// Loads the first page of the current search.
    QCoro::Task<> refresh(bool showProgress);
    /// Registers, installs and starts a mail service unless one runs; a failure lands in `error`.
    QCoro::Task<> setUp();
    QCoro::Task<> deleteSelected();
    /// Collects what emptying the filtered inbox would delete; `deletionReviewed` hands it over.
    QCoro::Task<> reviewDeletion();
    /// Deletes what the review collected, unless another service took its place meanwhile.
    QCoro::Task<> deleteReviewed(InspectorMailDeletionReview review);

Q_SIGNALS:
    void instanceChanged();
    /// The messages, their total or the inbox filter changed.
    void listChanged();
    void messageChanged();
    /// Loading, setting up, reviewing or the running state changed.
    void stateChanged();
    void errorChanged();
    void deletionReviewed(const InspectorMailDeletionReview &review);

private:
    void follow();
    void restartCycle();
    /// The cycle's first load shows the progress indicator; its polls do not.
    void startCycle(quint64 cycle, bool showProgress);
    QCoro::Task<> runCycleLoad(quint64 cycle, bool showProgress);
    QCoro::Task<> loadSelection();
    QCoro::Task<> prepareAndStart(CancellationToken cancel);
    QCoro::Task<> reloadAfterDeletion();
    /// Runs `deletion` as the inbox's step, then loads the list again.
    QCoro::Task<> deleteThenReload(RunStep deletion);
    void useClientFor(const ServiceInstance &chosen);

    ServiceManager *m_services = nullptr;
    StepRunner m_run;
    bool m_isOpen = false;
    std::optional<QUuid> m_instanceID;
    InspectorMailInboxState m_inboxState;
    std::optional<InspectorMailMessage> m_message;
    std::shared_ptr<InspectorMailClient> m_client;
    std::optional<int> m_clientPort;
    /// Token of the most recent load; only its holder applies results and ends the progress.
    quint64 m_refreshID = 0;
    /// Identity of the running refresh cycle; a timer of an older cycle does nothing.
    quint64 m_cycle = 0;
    bool m_pollingPaused = false;
    quint64 m_selectionToken = 0;
    QString m_cycleKey;
    QString m_search;
    QString m_inbox = allInboxes;
    std::optional<QString> m_error;
    bool m_isLoading = false;
    /// A prepared reviewed deletion, and the instance it was prepared for; a new refresh cycle
    /// drops both.
    std::optional<InspectorMailDeletionReview> m_deletionReview;
    std::optional<QUuid> m_reviewedInstanceID;
    bool m_isReviewingDeletion = false;
    bool m_isSettingUp = false;
    QTimer *m_debounce = nullptr;
    QTimer *m_pollTimer = nullptr;
};

} // namespace kiv
