#include "app/views/mail/MailRequestInterceptor.h"

#include <QWebEngineUrlRequestInfo>

namespace kiv {

bool MailRequestInterceptor::allows(const QUrl &url)
{
    return url.scheme() == QLatin1String("data");
}

void MailRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    if (!allows(info.requestUrl())) {
        m_refused << info.requestUrl();
        info.block(true);
    }
}

} // namespace kiv
