#include "routing-helper/HelperError.h"

namespace kiv::routing {

HelperError::HelperError(const std::string &description, int code)
    : std::runtime_error(description)
    , m_code(code)
{}

int HelperError::code() const noexcept
{
    return m_code;
}

} // namespace kiv::routing
