#pragma once

#include <QUrl>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace kiv {

class PreviewRequestInterceptor;

/// A running site's page inside the pane: a web view in a private, off-the-record profile that
/// may load only from the site's own address. `setUrl` loads the address again whenever the
/// view shows another one (a link followed, a redirect), and nothing while it shows it.
class SiteWebPreview final : public QWidget
{
    Q_OBJECT
public:
    explicit SiteWebPreview(const QUrl &url, QWidget *parent = nullptr);
    ~SiteWebPreview() override;

    void setUrl(const QUrl &url);
    const QUrl &url() const { return m_url; }
    QWebEngineView *view() const { return m_view; }
    const PreviewRequestInterceptor &interceptor() const { return *m_interceptor; }
    /// How many loads the preview has asked for.
    int loads() const { return m_loads; }

private:
    void load();
    void confine();

    QUrl m_url;
    QWebEngineProfile *m_profile = nullptr;
    PreviewRequestInterceptor *m_interceptor = nullptr;
    QWebEngineView *m_view = nullptr;
    int m_loads = 0;
};

} // namespace kiv
