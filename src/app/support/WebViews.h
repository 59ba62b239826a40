#pragma once

#include <QString>
#include <QStringList>

#include "app/support/WebView.h"
#include "platform/modules/ModuleLoader.h"

class QBoxLayout;

namespace kiv {

/// Makes the app's web views. The web engine is a module of its own, opened when the first view is
/// made, so an app that shows no web page never loads it (it is a large part of the app's memory).
class WebViews final
{
public:
    /// The module's file at the first of `locations` that exists. The module stays loaded once
    /// opened: the views it made may outlive this object until their parents go.
    explicit WebViews(QStringList locations = ModuleLoader::locationsOf(moduleFileName));
    WebViews(const WebViews &) = delete;
    WebViews &operator=(const WebViews &) = delete;

    /// A new web view confined by `policy`, a child of `parent`; nullptr when the module cannot be
    /// opened, and `failure()` then says why. A module that failed is tried again next time.
    WebView *make(WebViewPolicy policy, WebViewEvents events, QWidget *parent);
    /// `make`, with the view added to `layout` of `parent`; when the module cannot be opened, the
    /// failure's sentence is shown there instead (an `ErrorLine` above a stretch) and nullptr
    /// returned.
    WebView *makeIn(QBoxLayout *layout, WebViewPolicy policy, WebViewEvents events, QWidget *parent);
    /// The sentence of the last failure to open the module.
    const QString &failure() const { return m_failure; }

    static inline const QString moduleFileName = QStringLiteral("kiv-webengine.so");

private:
    ModuleLoader m_module;
    QString m_failure;
};

} // namespace kiv
