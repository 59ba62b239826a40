#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorMailInboxState.h"
#include "core/services/instances/ServiceInstance.h"

class QAction;
class QDialog;
class QPushButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QStackedWidget;
class QTimer;

namespace kiv {

class AppModel;
class BusyLine;
class EmptyPanel;
class ErrorLine;
class InspectorMailClient;
class MailMessageDetailView;
class MailMessageListModel;

/// The captured-mail page: the newest 100 messages of the chosen mail service, narrowed by a
/// search the catcher runs (250 ms after the last key press) and by an inbox filter, reloaded
/// every 3 seconds after the previous answer, beside the selected message's detail. Of
/// overlapping loads only the most recently started one applies its page.
class MailView final : public QWidget
{
    Q_OBJECT
public:
    explicit MailView(AppModel *model, QWidget *parent = nullptr);
    ~MailView() override;

    const InspectorMailInboxState &inboxState() const { return m_inboxState; }
    const std::optional<InspectorMailMessage> &message() const { return m_message; }
    const std::optional<QString> &error() const { return m_error; }
    bool isReviewingDeletion() const { return m_isReviewingDeletion; }
    bool isLoading() const { return m_isLoading; }
    /// The mail service in use: the chosen one, else the first.
    std::optional<ServiceInstance> instance() const;
    bool isRunning() const;
    /// "<instance id or none>-<running>-<search>": a change starts a new refresh cycle.
    QString refreshKey() const;
    QStringList inboxes() const;
    std::vector<InspectorMailSummary> visibleMessages() const;

    /// The `.env` lines that send a Laravel application's mail to the chosen service.
    QString configuration() const;
    bool isSettingUp() const { return m_isSettingUp; }

    /// Opens the message in a window of its own; the page's selection stays.
    void openMessage(const QString &id);

    /// Loads the first page of the current search.
    QCoro::Task<> refresh(bool showProgress);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    std::vector<ServiceInstance> instances() const;
    void followServices();
    void restartCycle();
    /// The cycle's first load shows the progress indicator; its polls do not.
    void startCycle(quint64 cycle, bool showProgress);
    QCoro::Task<> runCycleLoad(quint64 cycle, bool showProgress);
    QCoro::Task<> loadSelection();
    QCoro::Task<> deleteSelected();
    void confirmDeletion();
    QCoro::Task<> setUp();
    QCoro::Task<> prepareAndStart(CancellationToken cancel);
    void toggleConfiguration();
    QCoro::Task<> reviewInboxDeletion();
    void confirmReviewedDeletion(const InspectorMailDeletionReview &review);
    QCoro::Task<> deleteReviewedInbox(InspectorMailDeletionReview review);
    void select(std::optional<QString> id);
    void setError(std::optional<QString> error);
    void showList();
    void showDetail();
    void showState();

    AppModel *m_model = nullptr;
    std::optional<QUuid> m_instanceID;
    InspectorMailInboxState m_inboxState;
    std::optional<InspectorMailMessage> m_message;
    std::shared_ptr<InspectorMailClient> m_client;
    std::optional<int> m_clientPort;
    /// Token of the most recent load; only its holder applies results and ends the progress.
    quint64 m_refreshID = 0;
    /// Identity of the running refresh cycle; a timer of an older cycle does nothing.
    quint64 m_cycle = 0;
    /// Set while the page is off screen: the inbox is not polled until it shows again.
    bool m_pollingPaused = false;
    quint64 m_selectionToken = 0;
    QString m_cycleKey;
    QString m_search;
    QString m_inbox = QStringLiteral("All Inboxes");
    std::optional<QString> m_error;
    bool m_isLoading = false;
    /// A prepared reviewed deletion, and the instance it was prepared for; a new refresh cycle
    /// drops both.
    std::optional<InspectorMailDeletionReview> m_deletionReview;
    std::optional<QUuid> m_reviewedInstanceID;
    bool m_isReviewingDeletion = false;
    bool m_isSettingUp = false;

    QProgressBar *m_progress = nullptr;
    QWidget *m_banner = nullptr;
    ErrorLine *m_bannerText = nullptr;
    QLineEdit *m_searchField = nullptr;
    QComboBox *m_instancePicker = nullptr;
    QAction *m_refresh = nullptr;
    QAction *m_openMailpit = nullptr;
    QAction *m_delete = nullptr;
    QAction *m_emptyInbox = nullptr;
    QAction *m_openWindow = nullptr;
    QStackedWidget *m_content = nullptr;
    EmptyPanel *m_setUp = nullptr;
    QPushButton *m_startService = nullptr;
    BusyLine *m_setUpProgress = nullptr;
    QPointer<QDialog> m_connectionSheet;
    QComboBox *m_inboxPicker = nullptr;
    QLabel *m_total = nullptr;
    QLabel *m_latestNote = nullptr;
    QListView *m_list = nullptr;
    MailMessageListModel *m_rows = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    EmptyPanel *m_placeholder = nullptr;
    MailMessageDetailView *m_detail = nullptr;
    QTimer *m_debounce = nullptr;
    QTimer *m_pollTimer = nullptr;
};

} // namespace kiv
