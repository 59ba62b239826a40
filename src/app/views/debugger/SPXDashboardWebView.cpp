#include "app/views/debugger/SPXDashboardWebView.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace kiv {

namespace {

const QString dashboardHost = QStringLiteral("127.0.0.1");

} // namespace

/// Refuses every request that is not for the dashboard's own origin, subresources included.
class SPXDashboardInterceptor final : public QWebEngineUrlRequestInterceptor
{
public:
    SPXDashboardInterceptor(QUrl dashboard, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_dashboard(std::move(dashboard))
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (!SPXDashboardWebView::isDashboardAddress(info.requestUrl(), m_dashboard)) {
            info.block(true);
            m_refused.push_back(info.requestUrl());
        }
    }

    const QList<QUrl> &refused() const { return m_refused; }

private:
    QUrl m_dashboard;
    QList<QUrl> m_refused;
};

/// Drops every navigation that would leave the dashboard; nothing is handed to a browser.
class SPXDashboardWebView::Page final : public QWebEnginePage
{
public:
    Page(QWebEngineProfile *profile, SPXDashboardWebView *owner, QWebEngineView *view)
        : QWebEnginePage(profile, view)
        , m_owner(owner)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (isDashboardAddress(url, m_owner->m_url)) {
            return true;
        }
        m_owner->m_refusedNavigations.push_back(url);
        return false;
    }

    QWebEnginePage *createWindow(WebWindowType) override
    {
        return nullptr; // a new window could only lead away from the dashboard
    }

private:
    SPXDashboardWebView *m_owner = nullptr;
};

SPXDashboardWebView::SPXDashboardWebView(QUrl url, QWidget *parent)
    : QWidget(parent)
    , m_url(std::move(url))
    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    , m_profile(new QWebEngineProfile(this))
    , m_interceptor(new SPXDashboardInterceptor(m_url, this))
{
    setObjectName(QStringLiteral("spxDashboard"));
    setAccessibleName(QStringLiteral("SPX dashboard"));
    setMinimumHeight(minimumDashboardHeight);
    m_profile->setUrlRequestInterceptor(m_interceptor);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QWebEngineSettings *settings = m_profile->settings();
    // The dashboard is a script application of its own; nothing else of a browser's reach is on.
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setPage(new Page(m_profile, this, m_view));
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);
    m_view->load(m_url);
}

SPXDashboardWebView::~SPXDashboardWebView()
{
    // The page must go before the profile it was made with.
    delete m_view;
}

bool SPXDashboardWebView::isDashboardAddress(const QUrl &candidate, const QUrl &dashboard)
{
    return candidate.scheme() == QStringLiteral("http") && candidate.host() == dashboardHost &&
           candidate.port() == dashboard.port();
}

QList<QUrl> SPXDashboardWebView::refusedRequests() const
{
    return m_interceptor->refused();
}

} // namespace kiv
