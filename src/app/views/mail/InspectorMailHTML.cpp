#include "app/views/mail/InspectorMailHTML.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/mail/MailRequestInterceptor.h"
#include "core/inspector/InspectorMailSafety.h"

namespace kiv {

namespace {

constexpr int attemptLimitMilliseconds = 12'000;
constexpr int retryDelayMilliseconds = 350;
constexpr int overlayMargin = 16;

/// Stays on its own document: a link, a form or a redirect never leaves it, and nothing opens
/// elsewhere.
class OfflinePage final : public QWebEnginePage
{
public:
    OfflinePage(QWebEngineProfile *profile, QObject *parent, QStringList *policyRefusals)
        : QWebEnginePage(profile, parent)
        , m_policyRefusals(policyRefusals)
    {}

protected:
    /// The document's own console: what the content policy refused is kept, nothing is logged
    /// (a caught message is not the app's own output).
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int,
                                  const QString &) override
    {
        if (message.startsWith(QLatin1String("Refused to"))) {
            *m_policyRefusals << message;
        }
    }
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        return isMainFrame && url.scheme() == QLatin1String("data") && type != NavigationTypeLinkClicked &&
               type != NavigationTypeFormSubmitted && type != NavigationTypeRedirect;
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    QStringList *m_policyRefusals;
};

QWidget *overlayPanel(QWidget *parent)
{
    auto *panel = new QWidget(parent);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Window);
    return panel;
}

} // namespace

InspectorMailHTML::InspectorMailHTML(QWidget *parent)
    : QWidget(parent)
    // A profile without a storage name is off the record: nothing is kept between previews.
    , m_profile(new QWebEngineProfile(this))
    , m_interceptor(new MailRequestInterceptor(this))
    , m_timeout(new QTimer(this))
    , m_retry(new QTimer(this))
{
    setObjectName(QStringLiteral("mailPreview"));
    setAccessibleName(QStringLiteral("Message preview"));
    m_profile->setUrlRequestInterceptor(m_interceptor);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QWebEngineSettings *settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setObjectName(QStringLiteral("mailPreviewView"));
    m_view->setPage(new OfflinePage(m_profile, m_view, &m_policyRefusals));
    m_view->page()->setBackgroundColor(palette().color(QPalette::Base));
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);

    m_loadingPanel = overlayPanel(this);
    m_loadingPanel->setObjectName(QStringLiteral("previewLoading"));
    auto *loading = new QVBoxLayout(m_loadingPanel);
    loading->setContentsMargins(12, 12, 12, 12);
    loading->addWidget(new QLabel(QStringLiteral("Loading preview…"), m_loadingPanel));

    m_failurePanel = overlayPanel(this);
    m_failurePanel->setObjectName(QStringLiteral("previewFailure"));
    m_failurePanel->setMaximumWidth(270);
    auto *failure = new QVBoxLayout(m_failurePanel);
    failure->setContentsMargins(16, 16, 16, 16);
    failure->setSpacing(8);
    auto *heading = new QLabel(QStringLiteral("Preview unavailable"), m_failurePanel);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    m_failureText = new QLabel(m_failurePanel);
    m_failureText->setObjectName(QStringLiteral("previewFailureText"));
    m_failureText->setWordWrap(true);
    auto *hint =
        new QLabel(QStringLiteral("You can still inspect this message in Text or HTML."), m_failurePanel);
    hint->setWordWrap(true);
    hint->setFont(TextStyles::caption(hint->font()));
    TextStyles::makeSecondary(hint);
    auto *retryButton = new QPushButton(QStringLiteral("Retry Preview"), m_failurePanel);
    retryButton->setObjectName(QStringLiteral("retryPreview"));
    retryButton->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    connect(retryButton, &QPushButton::clicked, this, &InspectorMailHTML::retry);
    failure->addWidget(heading);
    failure->addWidget(m_failureText);
    failure->addWidget(hint);
    failure->addWidget(retryButton, 0, Qt::AlignLeft);
    m_failurePanel->hide();

    m_timeout->setSingleShot(true);
    m_timeout->setInterval(attemptLimitMilliseconds);
    m_retry->setSingleShot(true);
    m_retry->setInterval(retryDelayMilliseconds);
    connect(m_timeout, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("The offline preview did not finish loading."), m_generation); });
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (m_phase == Phase::retrying) {
            beginAttempt();
        }
    });
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) { finished(ok, m_generation); });
    connect(m_view->page(), &QWebEnginePage::renderProcessTerminated, this, [this] {
        if (m_phase == Phase::loading || m_phase == Phase::loaded) {
            fail(QStringLiteral("The preview process stopped unexpectedly."), m_generation);
        }
    });
    placeOverlays();
}

InspectorMailHTML::~InspectorMailHTML()
{
    // Silenced first: the page's last signals must find no attempt to report to.
    ++m_generation;
    m_phase = Phase::idle;
    m_timeout->stop();
    m_retry->stop();
    disconnect(m_view, nullptr, this, nullptr);
    disconnect(m_view->page(), nullptr, this, nullptr);
    // The page must go before the profile it was made with.
    delete m_view;
}

const QList<QUrl> &InspectorMailHTML::refused() const
{
    return m_interceptor->refused();
}

void InspectorMailHTML::setHTML(const QString &html)
{
    if (m_hasRequest && html == m_html) {
        return; // the same input never reloads
    }
    m_hasRequest = true;
    m_html = html;
    m_retryCount = 0;
    beginAttempt();
}

void InspectorMailHTML::retry()
{
    m_hasRequest = true;
    m_retryCount = 0;
    beginAttempt();
}

void InspectorMailHTML::beginAttempt()
{
    ++m_generation;
    ++m_attempts;
    m_timeout->stop();
    m_retry->stop();
    m_view->stop();
    report(MailPreviewLoadState::loading);
    // The limit covers the whole attempt; the interceptor is in place before anything loads.
    m_timeout->start();
    m_phase = Phase::loading;
    m_view->setHtml(InspectorMailSafety::document(m_html));
}

void InspectorMailHTML::finished(bool ok, quint64 generation)
{
    if (generation != m_generation || m_phase != Phase::loading) {
        return;
    }
    if (!ok) {
        fail(QStringLiteral("The web engine could not display this message."), generation);
        return;
    }
    m_timeout->stop();
    m_phase = Phase::loaded;
    report(MailPreviewLoadState::loaded);
}

void InspectorMailHTML::fail(const QString &message, quint64 generation)
{
    if (generation != m_generation || (m_phase != Phase::loading && m_phase != Phase::loaded)) {
        return;
    }
    ++m_generation; // every callback of the failed attempt is dropped from now on
    m_timeout->stop();
    m_view->stop();
    if (m_retryCount != 0) {
        m_phase = Phase::failed;
        m_failure = message;
        report(MailPreviewLoadState::failed);
        return;
    }
    // The first failure is never shown: the user keeps seeing the loading panel while it retries.
    m_phase = Phase::retrying;
    m_retryCount = 1;
    report(MailPreviewLoadState::loading);
    m_retry->start();
}

void InspectorMailHTML::report(MailPreviewLoadState state)
{
    m_state = state;
    m_failureText->setText(m_failure);
    m_loadingPanel->setVisible(state == MailPreviewLoadState::loading);
    m_failurePanel->setVisible(state == MailPreviewLoadState::failed);
    placeOverlays();
    Q_EMIT stateChanged(state);
}

void InspectorMailHTML::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void InspectorMailHTML::placeOverlays()
{
    for (QWidget *panel : {m_loadingPanel, m_failurePanel}) {
        panel->adjustSize();
        panel->move(overlayMargin, overlayMargin);
        panel->raise();
    }
}

} // namespace kiv
