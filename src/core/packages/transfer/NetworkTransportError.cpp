#include "core/packages/transfer/NetworkTransportError.h"

namespace kiv {

NetworkTransportError::NetworkTransportError(QNetworkReply::NetworkError code, QString description)
    : m_code(code)
    , m_description(std::move(description))
    , m_utf8(m_description.toUtf8())
{}

} // namespace kiv
