// The web engine module: the app opens it when it first shows a web page, so an app that shows
// none never loads Qt WebEngine.
#include <QObject>
#include <QtPlugin>

#include "app/webengine/WebEngineView.h"

namespace kiv {

class WebEngineModule final : public QObject, public WebViewMaker
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KIV_WEB_VIEW_MAKER_IID)
    Q_INTERFACES(kiv::WebViewMaker)
public:
    WebView *make(WebViewPolicy policy, WebViewEvents events, QWidget *parent) override
    {
        return new WebEngineView(std::move(policy), std::move(events), parent);
    }
};

} // namespace kiv

#include "WebEngineModule.moc"
