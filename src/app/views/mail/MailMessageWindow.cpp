#include "app/views/mail/MailMessageWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/support/EmptyPanel.h"
#include "app/support/Launch.h"
#include "app/support/MessageBoxes.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/mail/MailMessageDetailView.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorMailClient.h"
#include "core/services/registry/ServiceManager.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

MailMessageWindow::MailMessageWindow(LaunchReporter reporter, ServiceManager &services, WebViews &webViews,
                                     InspectorMailWindowID identity, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_reporter(std::move(reporter))
    , m_services(services)
    , m_webViews(webViews)
    , m_identity(std::move(identity))
{
    setObjectName(QStringLiteral("mailMessageWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Message"));
    setMinimumSize(Spacing::mailWindowSmallest);
    resize(Spacing::mailWindowSize);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    m_opening = new QWidget(m_stack);
    m_opening->setObjectName(QStringLiteral("openingMessage"));
    auto *opening = new QVBoxLayout(m_opening);
    opening->addStretch(1);
    auto *busy = new QProgressBar(m_opening);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setMaximumWidth(Spacing::busyBarWidest);
    opening->addWidget(busy, 0, Qt::AlignHCenter);
    opening->addWidget(plainLabel(QStringLiteral("Opening message…"), m_opening), 0, Qt::AlignHCenter);
    opening->addStretch(1);
    m_stack->addWidget(m_opening);
    m_unavailable = new EmptyPanel(QStringLiteral("envelope.badge"), QStringLiteral("Message unavailable"),
                                   QString(), m_stack);
    m_unavailable->setObjectName(QStringLiteral("messageUnavailable"));
    m_stack->addWidget(m_unavailable);
    layout->addWidget(m_stack);
    connect(m_services, &ServiceManager::changed, this, &MailMessageWindow::followServices);
    followServices();
}

MailMessageWindow::~MailMessageWindow() = default;

std::optional<int> MailMessageWindow::instancePort() const
{
    for (const ServiceInstance &instance : m_services->instances()) {
        if (instance.id == m_identity.instanceID && instance.kind == ServiceKind::mailpit) {
            return instance.port;
        }
    }
    return std::nullopt;
}

QString MailMessageWindow::loadKey() const
{
    return QString::number(instancePort().value_or(0)) + u'-' + m_identity.messageID;
}

void MailMessageWindow::followServices()
{
    if (loadKey() == m_key) {
        return;
    }
    m_key = loadKey();
    launchReported(m_reporter, this, load());
}

QCoro::Task<> MailMessageWindow::load()
{
    QPointer<MailMessageWindow> self(this);
    const quint64 token = ++m_loadToken;
    try {
        const std::optional<int> port = instancePort();
        if (!port) {
            throw KIVError(QStringLiteral("The mail service for this message is no longer available."));
        }
        auto client = std::make_shared<InspectorMailClient>(*port);
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        QCoro::Task<InspectorMailMessage> fetch = client->message(m_identity.messageID);
        InspectorMailMessage loaded = co_await std::move(fetch);
        if (!self || token != m_loadToken) {
            co_return; // a newer load took over
        }
        m_client = std::move(client);
        m_message = std::move(loaded);
        m_error.reset();
        showState();
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && token == m_loadToken) {
            setError(describeError(failure));
        }
    }
}

void MailMessageWindow::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    if (m_error && m_message) {
        // Over the message still shown; the alert's OK (or any dismissal) clears the failure.
        MessageBoxes::inform(this, QStringLiteral("Mail"), *m_error);
        m_error.reset();
    }
    showState();
}

void MailMessageWindow::showState()
{
    if (m_message && m_client) {
        setWindowTitle(m_message->subject && !m_message->subject->isEmpty() ? *m_message->subject
                                                                            : QStringLiteral("Message"));
        if (m_detail && m_detailClient != m_client.get()) {
            m_detail->deleteLater();
            m_detail = nullptr;
        }
        if (!m_detail) {
            m_detailClient = m_client.get();
            QPointer<MailMessageWindow> self(this);
            m_detail = new MailMessageDetailView(
                m_reporter, *m_webViews, *m_message, m_client,
                [self](QString text) {
                    if (self) {
                        self->setError(std::move(text));
                    }
                },
                m_stack);
            m_stack->addWidget(m_detail);
        } else {
            m_detail->setMessage(*m_message);
        }
        m_stack->setCurrentWidget(m_detail);
        return;
    }
    if (m_error) {
        m_unavailable->setTexts(QStringLiteral("Message unavailable"), *m_error);
        m_stack->setCurrentWidget(m_unavailable);
        return;
    }
    m_stack->setCurrentWidget(m_opening);
}

} // namespace kiv
