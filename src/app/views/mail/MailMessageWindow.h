#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "app/support/Launch.h"
#include "app/support/Ref.h"
#include "core/inspector/InspectorMailRecords.h"

class QStackedWidget;

namespace kiv {

class ServiceManager;
class WebViews;
class EmptyPanel;
class InspectorMailClient;
class MailMessageDetailView;

/// One caught message in a window of its own, beside the main window: it finds the mail service
/// of `identity`, makes its own client for that service's port and shows the message's detail.
/// It loads again whenever the service's port changes or the service goes or comes back; a
/// failure before the first message shows "Message unavailable", a later one the "Mail" alert.
class MailMessageWindow final : public QWidget
{
    Q_OBJECT
public:
    /// A top-level window that deletes itself when closed.
    /// `reporter` shows what its background work throws.
    MailMessageWindow(LaunchReporter reporter, ServiceManager &services, WebViews &webViews,
                      InspectorMailWindowID identity, QWidget *parent = nullptr);
    ~MailMessageWindow() override;

    const InspectorMailWindowID &identity() const { return m_identity; }
    const std::optional<InspectorMailMessage> &message() const { return m_message; }
    const std::optional<QString> &error() const { return m_error; }

private:
    /// "<port or 0>-<message id>": a change loads the message again.
    QString loadKey() const;
    std::optional<int> instancePort() const;
    void followServices();
    QCoro::Task<> load();
    void setError(std::optional<QString> error);
    void showState();

    LaunchReporter m_reporter;
    Ref<ServiceManager> m_services;
    Ref<WebViews> m_webViews;
    InspectorMailWindowID m_identity;
    std::optional<InspectorMailMessage> m_message;
    std::shared_ptr<InspectorMailClient> m_client;
    std::optional<QString> m_error;
    QString m_key;
    quint64 m_loadToken = 0;

    QStackedWidget *m_stack = nullptr;
    QWidget *m_opening = nullptr;
    EmptyPanel *m_unavailable = nullptr;
    MailMessageDetailView *m_detail = nullptr;
    /// The client the detail was made with; another client makes another detail.
    InspectorMailClient *m_detailClient = nullptr;
};

} // namespace kiv
