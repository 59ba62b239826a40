#include "core/foundation/KIVError.h"

namespace kiv {

KIVError::KIVError(QString message)
    : m_message(std::move(message))
    , m_utf8(m_message.toUtf8())
{}

QString describeError(const std::exception &error)
{
    if (const auto *kivError = dynamic_cast<const KIVError *>(&error)) {
        return kivError->message();
    }
    return QString::fromUtf8(error.what());
}

} // namespace kiv
