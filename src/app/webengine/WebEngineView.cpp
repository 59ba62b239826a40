#include "app/webengine/WebEngineView.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace kiv {

namespace {

/// Refuses every request the host's rule does not allow, subresources included.
class RequestGate final : public QWebEngineUrlRequestInterceptor
{
public:
    RequestGate(const WebViewPolicy &policy, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_policy(policy)
    {}

    // Qt calls it on the main thread.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (!m_policy.allowsRequest || !m_policy.allowsRequest(info.requestUrl())) {
            info.block(true);
        }
    }

private:
    const WebViewPolicy &m_policy;
};

/// Goes where the host's rule lets it, opens no window and hands the console to the host.
class ConfinedPage final : public QWebEnginePage
{
public:
    ConfinedPage(QWebEngineProfile *profile, const WebViewPolicy &policy, const WebViewEvents &events,
                 QObject *parent)
        : QWebEnginePage(profile, parent)
        , m_policy(policy)
        , m_events(events)
    {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (!m_policy.allowsNavigation) {
            return true;
        }
        const bool leadsAway = type == NavigationTypeLinkClicked || type == NavigationTypeFormSubmitted ||
                               type == NavigationTypeRedirect;
        return m_policy.allowsNavigation(
            WebNavigation{.url = url, .isMainFrame = isMainFrame, .leadsAway = leadsAway});
    }

    QWebEnginePage *createWindow(WebWindowType) override
    {
        return nullptr; // a new window could only lead away from the page
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override
    {
        if (m_events.consoleMessage) {
            m_events.consoleMessage(message);
        } else {
            QWebEnginePage::javaScriptConsoleMessage(level, message, line, source);
        }
    }

private:
    const WebViewPolicy &m_policy;
    const WebViewEvents &m_events;
};

} // namespace

WebEngineView::WebEngineView(WebViewPolicy policy, WebViewEvents events, QWidget *parent)
    : QWidget(parent)
    , m_policy(std::move(policy))
    , m_events(std::move(events))
    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    , m_profile(new QWebEngineProfile(this))
{
    m_profile->setUrlRequestInterceptor(new RequestGate(m_policy, m_profile));
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    confine();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setPage(new ConfinedPage(m_profile, m_policy, m_events, m_view));
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);
    setFocusProxy(m_view);
    connect(m_view, &QWebEngineView::loadFinished, this, [this](bool ok) {
        if (m_events.loadFinished) {
            m_events.loadFinished(ok);
        }
    });
    connect(m_view->page(), &QWebEnginePage::renderProcessTerminated, this, [this] {
        if (m_events.processEnded) {
            m_events.processEnded();
        }
    });
}

WebEngineView::~WebEngineView()
{
    // The host is going: the page's last signals reach nobody, and the page goes before the
    // profile it was made with.
    m_events = {};
    disconnect(m_view, nullptr, this, nullptr);
    disconnect(m_view->page(), nullptr, this, nullptr);
    delete m_view;
    delete m_profile;
}

void WebEngineView::confine()
{
    QWebEngineSettings *settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, m_policy.runsScripts);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, m_policy.keepsLocalStorage);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, m_policy.loadsPageIcons);
    // Nothing of a browser's reach beyond the page itself.
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
}

void WebEngineView::load(const QUrl &url)
{
    m_view->load(url);
}

void WebEngineView::setHtml(const QString &html)
{
    m_view->setHtml(html);
}

void WebEngineView::stop()
{
    m_view->stop();
}

QUrl WebEngineView::url() const
{
    return m_view->url();
}

QString WebEngineView::title() const
{
    return m_view->title();
}

void WebEngineView::setBackgroundColor(const QColor &color)
{
    m_view->page()->setBackgroundColor(color);
}

void WebEngineView::runScript(const QString &script, std::function<void(const QVariant &)> result)
{
    if (result) {
        m_view->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, std::move(result));
    } else {
        m_view->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
    }
}

} // namespace kiv
