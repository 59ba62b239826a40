#pragma once

#include <QString>

namespace kiv {

/// Throws the platform's own error for a failed system call (`std::system_error` with the errno
/// value), described as "<subject>: <reason>". Basic file and process operations report their
/// failures this way instead of wrapping them in a KIVError.
[[noreturn]] void throwSystemError(int error, const QString &subject);

} // namespace kiv
