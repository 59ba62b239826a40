#pragma once

#include <stdexcept>
#include <string>

namespace kiv::front {

/// One finished sentence for the user, shown by the front program as "kiv: <sentence>".
class FrontError : public std::runtime_error
{
public:
    explicit FrontError(const std::string &sentence)
        : std::runtime_error(sentence)
    {}
};

/// The operating system's description of `error` for `path` ("/x: No such file or directory").
[[noreturn]] void throwSystemError(int error, const std::string &path);

} // namespace kiv::front
