#include "app/views/sites/SiteWebPreview.h"

#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "app/views/sites/PreviewRequestInterceptor.h"

namespace kiv {

namespace {

QUrl originOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

/// The address with an empty path written as "/", as the web view reports a loaded origin.
QUrl comparable(QUrl url)
{
    if (url.path().isEmpty()) {
        url.setPath(QStringLiteral("/"));
    }
    return url;
}

} // namespace

SiteWebPreview::SiteWebPreview(const QUrl &url, QWidget *parent)
    : QWidget(parent)
    , m_url(url)
    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    , m_profile(new QWebEngineProfile(this))
    , m_interceptor(new PreviewRequestInterceptor(originOf(url), this))
{
    setObjectName(QStringLiteral("sitePreview"));
    setAccessibleName(QStringLiteral("Preview"));
    m_profile->setUrlRequestInterceptor(m_interceptor);
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    confine();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(this);
    m_view->setPage(new QWebEnginePage(m_profile, m_view));
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(m_view);
    load();
}

SiteWebPreview::~SiteWebPreview()
{
    // The page must go before the profile it was made with.
    delete m_view;
}

void SiteWebPreview::confine()
{
    QWebEngineSettings *settings = m_profile->settings();
    // The site's own scripts run, as in a browser; nothing else of a browser's reach does.
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
}

void SiteWebPreview::setUrl(const QUrl &url)
{
    if (url != m_url) {
        m_url = url;
        m_interceptor->setOrigin(originOf(url));
    }
    // Any other address (a link followed, a redirect) loads the site's address again; the root
    // written with or without its "/" is the same page, or every redraw would load it anew.
    if (comparable(m_view->url()) != comparable(m_url)) {
        load();
    }
}

void SiteWebPreview::load()
{
    ++m_loads;
    m_view->load(m_url);
}

} // namespace kiv
