#pragma once

#include <functional>

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

class QWidget;

namespace kiv {

/// A navigation the page asks for.
struct WebNavigation
{
    QUrl url;
    bool isMainFrame = true;
    /// A link followed, a form sent or a redirect, rather than a load the host asked for.
    bool leadsAway = false;
};

/// What a web view may reach and run, decided by its host. Both rules are asked on the main thread.
struct WebViewPolicy
{
    /// Every request of the page, the document and everything it loads; false refuses it before it
    /// leaves. Unset refuses everything.
    std::function<bool(const QUrl &)> allowsRequest;
    /// Every navigation of the page; false drops it and opens it nowhere. Unset lets the page go
    /// wherever its requests may.
    std::function<bool(const WebNavigation &)> allowsNavigation;
    bool runsScripts = true;
    bool keepsLocalStorage = false;
    bool loadsPageIcons = true;
};

/// What the page tells its host, on the main thread.
struct WebViewEvents
{
    std::function<void(bool ok)> loadFinished;
    /// The page's renderer ended while the page was shown.
    std::function<void()> processEnded;
    /// The page's console; when set, nothing of it is logged.
    std::function<void(const QString &message)> consoleMessage;
};

/// A web page inside the app, in a private profile of its own that keeps nothing on disk; it opens
/// no window, has no context menu and runs no plugin, WebGL or clipboard access. Made by the web
/// engine module (see WebViews); deleting it, or its widget, releases the page and its profile.
class WebView
{
public:
    virtual ~WebView() = default;

    /// The widget to place in a layout; it is the web view itself.
    virtual QWidget *widget() = 0;
    virtual void load(const QUrl &url) = 0;
    /// Shows `html` as a `data:` document.
    virtual void setHtml(const QString &html) = 0;
    virtual void stop() = 0;
    virtual QUrl url() const = 0;
    virtual QString title() const = 0;
    virtual void setBackgroundColor(const QColor &color) = 0;
    /// Runs `script` in a world of its own beside the page's scripts (allowed where the page's are
    /// not) and hands its result to `result`.
    virtual void runScript(const QString &script, std::function<void(const QVariant &)> result) = 0;
};

/// The web engine module's one entry point.
class WebViewMaker
{
public:
    virtual ~WebViewMaker() = default;
    virtual WebView *make(WebViewPolicy policy, WebViewEvents events, QWidget *parent) = 0;
};

} // namespace kiv

#define KIV_WEB_VIEW_MAKER_IID "org.kiv.WebViewMaker/1"
Q_DECLARE_INTERFACE(kiv::WebViewMaker, KIV_WEB_VIEW_MAKER_IID)
