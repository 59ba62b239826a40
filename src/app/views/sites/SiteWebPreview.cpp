#include "app/views/sites/SiteWebPreview.h"

#include <QVBoxLayout>

#include "app/support/WebViews.h"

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

SiteWebPreview::SiteWebPreview(WebViews &webViews, const QUrl &url, QWidget *parent)
    : QWidget(parent)
    , m_url(url)
    , m_interceptor(originOf(url))
{
    setObjectName(QStringLiteral("sitePreview"));
    setAccessibleName(QStringLiteral("Preview"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The site's own scripts run, as in a browser; nothing else of a browser's reach does.
    m_view = webViews.makeIn(
        layout,
        WebViewPolicy{.allowsRequest = [this](const QUrl &request) { return m_interceptor.admit(request); }},
        WebViewEvents{.loadFinished = [this](bool) { m_loading = false; }}, this);
    if (!m_view) {
        return;
    }
    load();
}

SiteWebPreview::~SiteWebPreview()
{
    // The view asks the interceptor about its requests until it is gone.
    delete m_view;
}

void SiteWebPreview::setUrl(const QUrl &url)
{
    if (url != m_url) {
        m_url = url;
        m_interceptor.setOrigin(originOf(url));
    }
    // Any other address (a link followed, a redirect) loads the site's address again; the root
    // written with or without its "/" is the same page, or every redraw would load it anew.
    if (m_view && comparable(shownUrl()) != comparable(m_url)) {
        load();
    }
}

QUrl SiteWebPreview::shownUrl() const
{
    // Until a load lands the view still reports the page it is leaving (none at first): the pane
    // refreshes meanwhile must not start the same page over, or it renders twice. Any other
    // address is a page that did land, the one asked for or one a link led to.
    const QUrl current = m_view->url();
    return m_loading && current == m_leaving ? m_requested : current;
}

void SiteWebPreview::load()
{
    ++m_loads;
    m_loading = true;
    m_requested = m_url;
    m_leaving = m_view->url();
    m_view->load(m_url);
}

} // namespace kiv
