#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

class QWebEngineProfile;
class QWebEngineView;

namespace kiv {

class SPXDashboardInterceptor;

/// The SPX dashboard of one site inside the app, confined to its own loopback origin
/// `http://127.0.0.1:<port>/`: every request elsewhere is refused before it leaves, and every
/// navigation elsewhere is dropped, opened nowhere. Nothing of the dashboard outlives the view.
/// A dashboard at another address gets a new view.
class SPXDashboardWebView final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int minimumDashboardHeight = 620;

    explicit SPXDashboardWebView(QUrl url, QWidget *parent = nullptr);
    ~SPXDashboardWebView() override;

    const QUrl &url() const { return m_url; }
    QWebEngineView *view() const { return m_view; }
    /// Whether `candidate` lies on the dashboard's own origin, `http://127.0.0.1:<port>/`.
    static bool isDashboardAddress(const QUrl &candidate, const QUrl &dashboard);
    /// The requests and navigations refused so far, oldest first.
    QList<QUrl> refusedRequests() const;
    const QList<QUrl> &refusedNavigations() const { return m_refusedNavigations; }

private:
    class Page;

    QUrl m_url;
    QWebEngineProfile *m_profile = nullptr;
    SPXDashboardInterceptor *m_interceptor = nullptr;
    QWebEngineView *m_view = nullptr;
    QList<QUrl> m_refusedNavigations;
};

} // namespace kiv
