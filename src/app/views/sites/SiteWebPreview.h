#pragma once

#include <QUrl>
#include <QWidget>

#include "app/views/sites/PreviewRequestInterceptor.h"

namespace kiv {

class WebView;
class WebViews;

/// A running site's page inside the pane: a web view in a private, off-the-record profile that
/// may load only from the site's own address. `setUrl` loads the address again whenever the
/// view shows another one (a link followed, a redirect), and nothing while it shows it or is on
/// its way to it. Where no web view can be made it shows why instead.
class SiteWebPreview final : public QWidget
{
    Q_OBJECT
public:
    SiteWebPreview(WebViews &webViews, const QUrl &url, QWidget *parent = nullptr);
    ~SiteWebPreview() override;

    void setUrl(const QUrl &url);
    const QUrl &url() const { return m_url; }
    /// Null where the web view module could not be opened.
    WebView *view() const { return m_view; }
    const PreviewRequestInterceptor &interceptor() const { return m_interceptor; }
    /// How many loads the preview has asked for.
    int loads() const { return m_loads; }

private:
    void load();
    /// The address the view shows, or the one it was asked for while that load is on its way.
    QUrl shownUrl() const;

    QUrl m_url;
    PreviewRequestInterceptor m_interceptor;
    WebView *m_view = nullptr;
    int m_loads = 0;
    /// The last load asked for, the view's address when it was asked, and whether it has yet to
    /// finish.
    QUrl m_requested;
    QUrl m_leaving;
    bool m_loading = false;
};

} // namespace kiv
