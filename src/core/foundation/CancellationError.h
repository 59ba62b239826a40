#pragma once

#include <exception>

namespace kiv {

/// How a cancelled operation ends. Deliberately not a KIVError: a cancellation is the
/// user's own choice and is never shown as a failure.
class CancellationError final : public std::exception
{
public:
    const char *what() const noexcept override { return "The operation was cancelled."; }
};

} // namespace kiv
