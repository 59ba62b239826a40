#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/UnknownMembers.h"
#include "core/inspector/InspectorDumpHistory.h"
#include "core/inspector/InspectorEvent.h"

class QTcpServer;

namespace kiv {

class InspectorCaptureConnection;

/// The inspector's event receiver: a small HTTP endpoint on 127.0.0.1 to which the PHP bridge
/// posts events, the newest-first list of kept events with its retention limits, and the
/// hand-over of every kept event to the dump history. Lives on the main thread; `changed()`
/// follows every change of what the getters show.
class InspectorCapture final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InspectorCapture)
public:
    static constexpr quint16 defaultPort = 18765;
    static constexpr std::size_t mostEvents = 500;
    static constexpr std::int64_t mostRetainedBytes = 16'000'000;
    /// Connections served at once. A newcomer finding them all taken closes the oldest one still
    /// waiting for its request, so idle or slow senders cannot keep a working one out.
    static constexpr int mostConnections = 64;

    /// With `deferHistory` the saved history is opened later, by `loadHistory()` or the first
    /// kept event; otherwise it is opened and merged before the constructor returns.
    InspectorCapture(DataRoot root, bool deferHistory, QObject *parent = nullptr);
    ~InspectorCapture() override;

    /// Newest first.
    const std::deque<InspectorEvent> &events() const { return m_events; }
    bool isListening() const { return m_isListening; }
    bool isStarting() const { return m_isStarting; }
    quint16 port() const { return m_port; }
    const QString &token() const { return m_token; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &historyError() const { return m_historyError; }
    /// Set when `inspector.json` could not be read and was kept beside as
    /// `inspector.json.damaged`: the sentence that says so.
    const std::optional<QString> &configurationNotice() const { return m_configurationNotice; }
    bool isClearingHistory() const { return m_isClearingHistory; }
    bool isLoadingHistory() const { return m_isLoadingHistory; }
    bool isPaused() const { return m_isPaused; }
    const std::optional<QString> &projectScope() const { return m_projectScope; }
    std::int64_t retainedBytes() const { return m_retainedBytes; }
    /// True while events are being written to the history.
    bool isWritingHistory() const { return m_isWritingHistory; }
    /// Connections accepted and not yet closed.
    int openConnections() const { return m_connections; }

    void setPaused(bool paused);
    /// A project folder: only its events are kept. None: every project's. `documentRoot` is the
    /// folder the project is served from, where PHP-FPM runs its scripts; events from inside it
    /// are the project's too, wherever it lies.
    void setProjectScope(std::optional<QString> scope, std::optional<QString> documentRoot = std::nullopt);

    /// "http://127.0.0.1:<port>/events".
    QString endpoint() const;
    /// The PHP bridge file's text for the current endpoint and token.
    QString phpBridge() const;
    QString historyRecoveryURL() const;

    /// Starts listening on `port` (none: the current one); a port below 1024, or a second start
    /// while a listener exists, does nothing. The outcome shows in `isStarting`, `isListening`
    /// and `error`.
    void start(std::optional<quint16> port = std::nullopt);
    /// Stops listening; connections already accepted end on their own and their events are
    /// dropped.
    void stop();
    /// Admits one accepted event: scope, retention, and the hand-over to the history.
    void receive(InspectorEventPayload payload);

    /// Returns once the history is open and merged; concurrent callers share one opening.
    QCoro::Task<> loadHistory();
    /// Empties the list and the saved history.
    QCoro::Task<> clear();
    /// Returns once the history is open and no write is pending or running.
    QCoro::Task<> flushHistory();
    /// Returns once no history write is running.
    QCoro::Task<> waitForHistoryWrites();

Q_SIGNALS:
    void changed();
    void historyOpened();
    void historyWritesEnded();

private:
    friend class InspectorCaptureConnection;
    void makeRoomForNewcomer();
    void saveConfiguration();
    void readConfiguration();
    /// Moves a damaged configuration aside, once, before the defaults are written over it.
    void keepDamagedConfiguration();
    void restoreHistory(InspectorDumpHistory::Opened opened);
    void beginHistoryWrites();
    QCoro::Task<> openHistory();
    QCoro::Task<> writeHistory();
    void acceptConnections();
    void deliver(const QUuid &session, InspectorEventPayload payload);
    bool isInScope(const InspectorEventPayload &payload) const;
    void trim(std::deque<InspectorEvent> &events, std::int64_t &bytes, bool dropOldestFirst);

    DataRoot m_root;
    std::deque<InspectorEvent> m_events;
    bool m_isListening = false;
    bool m_isStarting = false;
    quint16 m_port = defaultPort;
    QString m_token;
    std::optional<QString> m_error;
    std::optional<QString> m_configurationNotice;
    /// What a newer version stored in the configuration beside the token and the port, written
    /// back with them.
    UnknownMembers m_configurationRest;
    std::optional<QString> m_historyError;
    bool m_isClearingHistory = false;
    bool m_isLoadingHistory = false;
    bool m_isPaused = false;
    std::optional<QString> m_projectScope;
    std::optional<QString> m_scopeDocumentRoot;
    QPointer<QTcpServer> m_listener;
    QUuid m_session = QUuid::createUuid();
    std::int64_t m_retainedBytes = 0;
    std::shared_ptr<InspectorDumpHistory> m_history;
    bool m_isOpeningHistory = false;
    std::optional<QCoro::Task<>> m_historyLoadTask;
    bool m_isWritingHistory = false;
    std::optional<QCoro::Task<>> m_historyTask;
    std::deque<InspectorEvent> m_pendingHistory;
    std::int64_t m_pendingHistoryBytes = 0;
    int m_connections = 0;
    /// The accepted connections in the order they came; the oldest still waiting for its request
    /// gives its place up when a newcomer finds every place taken.
    std::deque<QPointer<InspectorCaptureConnection>> m_accepted;
};

} // namespace kiv
