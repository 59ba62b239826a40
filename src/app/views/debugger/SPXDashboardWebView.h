#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>

namespace kiv {

class WebView;
class WebViews;

/// The SPX dashboard of one site inside the app, confined to its own loopback origin
/// `http://127.0.0.1:<port>/`: every request elsewhere is refused before it leaves, and every
/// navigation elsewhere is dropped, opened nowhere. Nothing of the dashboard outlives the view.
/// A dashboard at another address gets a new view. Where no web view can be made it shows why.
class SPXDashboardWebView final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int minimumDashboardHeight = 620;

    SPXDashboardWebView(WebViews &webViews, QUrl url, QWidget *parent = nullptr);
    ~SPXDashboardWebView() override;

    const QUrl &url() const { return m_url; }
    /// Null where the web view module could not be opened.
    WebView *view() const { return m_view; }
    /// Whether `candidate` lies on the dashboard's own origin, `http://127.0.0.1:<port>/`.
    static bool isDashboardAddress(const QUrl &candidate, const QUrl &dashboard);
    /// The requests and navigations refused so far, oldest first.
    const QList<QUrl> &refusedRequests() const { return m_refusedRequests; }
    const QList<QUrl> &refusedNavigations() const { return m_refusedNavigations; }

private:
    bool admit(const QUrl &address, QList<QUrl> &refusals);

    QUrl m_url;
    WebView *m_view = nullptr;
    QList<QUrl> m_refusedRequests;
    QList<QUrl> m_refusedNavigations;
};

} // namespace kiv
