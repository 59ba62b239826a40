#pragma once

#include <optional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "app/support/Ref.h"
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
class QToolBar;
class QToolButton;

namespace kiv {

class BusyLine;
class EmptyPanel;
class ErrorLine;
class InspectorMailInbox;
class MailMessageDetailView;
class MailMessageListModel;
class OperationRunner;
class ServiceManager;
class WebViews;

/// The captured-mail page: the model's mail inbox (the newest 100 messages of the chosen mail
/// service, its search, inbox filter and polling) beside the selected message's detail. The page
/// opens the inbox while it exists and pauses its polling while it is off screen.
class MailView final : public QWidget
{
    Q_OBJECT
public:
    /// What the page reads and runs; none of it is owned, and all of it outlives the page.
    struct Context
    {
        /// Reports the page's background work.
        Ref<OperationRunner> runner;
        Ref<InspectorMailInbox> inbox;
        /// The mail services the inbox is read from.
        Ref<ServiceManager> services;
        /// Opens the mail service's own web page.
        Ref<WebViews> webViews;
    };

    explicit MailView(Context context, QWidget *parent = nullptr);
    ~MailView() override;

    const InspectorMailInboxState &inboxState() const;
    const std::optional<InspectorMailMessage> &message() const;
    const std::optional<QString> &error() const;
    bool isReviewingDeletion() const;
    bool isLoading() const;
    std::optional<ServiceInstance> instance() const;
    bool isRunning() const;
    QString refreshKey() const;
    QStringList inboxes() const;
    std::vector<InspectorMailSummary> visibleMessages() const;
    QString configuration() const;
    bool isSettingUp() const;

    /// Opens the message in a window of its own; the page's selection stays.
    void openMessage(const QString &id);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeHeader();
    QToolBar *makeToolbar();
    QToolButton *makeInboxActions(QToolBar *bar);
    QLineEdit *makeSearchField(QToolBar *bar);
    QWidget *makeBanner();
    QWidget *makeListPane(QWidget *parent);
    void followList();
    QWidget *makeBrowser();
    QWidget *makeSetUpPane();
    void followInbox();
    void followServices();
    void confirmDeletion();
    void toggleConfiguration();
    void confirmReviewedDeletion(const InspectorMailDeletionReview &review);
    void showError();
    void showList();
    void showDetail();
    void showState();

    Context m_context;

    QProgressBar *m_progress = nullptr;
    QWidget *m_banner = nullptr;
    ErrorLine *m_bannerText = nullptr;
    QLineEdit *m_searchField = nullptr;
    QComboBox *m_instancePicker = nullptr;
    QAction *m_instancePickerAction = nullptr;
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
};

} // namespace kiv
