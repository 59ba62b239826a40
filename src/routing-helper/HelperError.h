#pragma once

#include <stdexcept>
#include <string>

namespace kiv::routing {

/// A failure of the routing helper: `what()` is the one finished sentence written to standard
/// error, `code()` the error number (or the helper's own code) that caused it.
class HelperError : public std::runtime_error
{
public:
    HelperError(const std::string &description, int code);
    int code() const noexcept;

private:
    int m_code = 0;
};

} // namespace kiv::routing
