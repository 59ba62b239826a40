#include "core/externaldb/copy/HandoffError.h"

namespace kiv {

HandoffError::HandoffError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{}

} // namespace kiv
