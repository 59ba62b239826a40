#include "app/views/mail/MailRequestInterceptor.h"

namespace kiv {

bool MailRequestInterceptor::allows(const QUrl &url)
{
    return url.scheme() == QLatin1String("data");
}

bool MailRequestInterceptor::admit(const QUrl &url)
{
    if (allows(url)) {
        return true;
    }
    m_refused << url;
    return false;
}

} // namespace kiv
