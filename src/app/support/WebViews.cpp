#include "app/support/WebViews.h"

#include <QBoxLayout>

#include "app/support/ErrorLine.h"

namespace kiv {

WebViews::WebViews(QStringList locations)
    : m_module(moduleFileName, QStringLiteral("web view module"), KIV_WEB_VIEW_MAKER_IID,
               std::move(locations))
{}

WebView *WebViews::make(WebViewPolicy policy, WebViewEvents events, QWidget *parent)
{
    auto *maker = qobject_cast<WebViewMaker *>(m_module.instance());
    if (maker == nullptr) {
        // The module comes in a package of its own, which an install may well have left out.
        m_failure = m_module.isInstalled()
                        ? m_module.failure()
                        : QStringLiteral("The web view module %1 is not installed: install the package "
                                         "kiv-web-preview for previews (sudo apt install kiv-web-preview).")
                              .arg(moduleFileName);
        return nullptr;
    }
    return maker->make(std::move(policy), std::move(events), parent);
}

WebView *WebViews::makeIn(QBoxLayout *layout, WebViewPolicy policy, WebViewEvents events, QWidget *parent)
{
    WebView *view = make(std::move(policy), std::move(events), parent);
    if (view == nullptr) {
        auto *failure = new ErrorLine(parent);
        failure->setMessage(m_failure);
        layout->addWidget(failure);
        layout->addStretch();
        return nullptr;
    }
    layout->addWidget(view->widget());
    return view;
}

} // namespace kiv
