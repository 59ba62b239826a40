#include "core/packages/transfer/HTTPStatusError.h"

namespace kiv {

HTTPStatusError::HTTPStatusError(int statusCode, QString host, QString productName)
    : m_statusCode(statusCode)
    , m_host(host.isEmpty() ? QStringLiteral("upstream") : std::move(host))
    , m_productName(std::move(productName))
    , m_utf8(description().toUtf8())
{}

void HTTPStatusError::setProductName(QString productName)
{
    m_productName = std::move(productName);
    m_utf8 = description().toUtf8();
}

QString HTTPStatusError::description() const
{
    return QStringLiteral("The %1 download server at %2 returned HTTP %3. Try Check for Updates again.")
        .arg(m_productName, m_host, QString::number(m_statusCode));
}

} // namespace kiv
