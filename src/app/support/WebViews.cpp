#include "app/support/WebViews.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include "app/support/ErrorLine.h"

// Qt's own (exported from Qt GUI, declared in its private headers): the context every GL context
// made afterwards shares its objects with.
QOpenGLContext *qt_gl_global_share_context();
void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace kiv {

namespace {

/// Makes the GL context that the web engine shares its pictures through, as Qt makes it at start-up
/// when asked before the application exists. Made only here, an app that never shows a web page
/// maps no GL driver (some 50 MB on a display). The web engine, opened after this, finds it and
/// works as when it was made at start-up; no window made GL contexts before (the app's windows
/// draw in software), so none is left unshared.
void makeSharedGLContext()
{
    if (qt_gl_global_share_context() != nullptr) {
        return;
    }
    // Set even when the platform has no GL (offscreen), as Qt does: the web engine then draws in
    // software.
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
}

} // namespace

WebViews::WebViews(QStringList locations)
    : m_module(moduleFileName, QStringLiteral("web view module"), KIV_WEB_VIEW_MAKER_IID,
               std::move(locations))
{}

WebView *WebViews::make(WebViewPolicy policy, WebViewEvents events, QWidget *parent)
{
    if (m_module.isInstalled()) {
        makeSharedGLContext();
    }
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
