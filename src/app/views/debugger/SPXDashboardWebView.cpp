#include "app/views/debugger/SPXDashboardWebView.h"

#include <QVBoxLayout>

#include "app/support/WebViews.h"

namespace kiv {

namespace {

const QString dashboardHost = QStringLiteral("127.0.0.1");

} // namespace

SPXDashboardWebView::SPXDashboardWebView(WebViews &webViews, QUrl url, QWidget *parent)
    : QWidget(parent)
    , m_url(std::move(url))
{
    setObjectName(QStringLiteral("spxDashboard"));
    setAccessibleName(QStringLiteral("SPX dashboard"));
    setMinimumHeight(minimumDashboardHeight);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The dashboard is a script application of its own, which keeps its settings in the page's
    // storage; nothing is handed to a browser.
    m_view = webViews.makeIn(
        layout,
        WebViewPolicy{
            .allowsRequest = [this](const QUrl &request) { return admit(request, m_refusedRequests); },
            .allowsNavigation =
                [this](const WebNavigation &to) { return admit(to.url, m_refusedNavigations); },
            .keepsLocalStorage = true,
        },
        WebViewEvents{}, this);
    if (!m_view) {
        return;
    }
    m_view->load(m_url);
}

SPXDashboardWebView::~SPXDashboardWebView()
{
    // The view asks about its requests until it is gone.
    delete m_view;
}

bool SPXDashboardWebView::isDashboardAddress(const QUrl &candidate, const QUrl &dashboard)
{
    return candidate.scheme() == QStringLiteral("http") && candidate.host() == dashboardHost &&
           candidate.port() == dashboard.port();
}

bool SPXDashboardWebView::admit(const QUrl &address, QList<QUrl> &refusals)
{
    if (isDashboardAddress(address, m_url)) {
        return true;
    }
    refusals.push_back(address);
    return false;
}

} // namespace kiv
