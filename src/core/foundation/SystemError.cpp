#include "core/foundation/SystemError.h"

#include <system_error>

namespace kiv {

void throwSystemError(int error, const QString &subject)
{
    throw std::system_error(error, std::generic_category(), subject.toStdString());
}

} // namespace kiv
