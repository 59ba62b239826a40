#pragma once

#include <exception>

#include <QString>

namespace kiv {

/// What kind of failure ended an operation, as the control socket and the command line report it.
enum class ErrorKind
{
    cancelled, ///< the user's own choice, never shown as a failure
    refused,   ///< KIV refused with a finished sentence (KIVError)
    network,   ///< the transfer failed in the network itself
    http,      ///< a server answered with an unexpected status
    system,    ///< a basic operation failed (files, processes), or anything unforeseen
    data,      ///< stored or received data could not be decoded
};

/// "cancelled", "refused", "network", "http", "system" or "data".
QString errorKindName(ErrorKind kind);

/// A failure of a basic operation below the foundation's callers that knows its own kind and
/// sentence, so that the one place turning errors into replies need not know every error type.
class KindedError : public std::exception
{
public:
    virtual ErrorKind kind() const noexcept = 0;
    virtual QString sentence() const = 0;
};

struct ErrorReply
{
    ErrorKind kind = ErrorKind::system;
    QString sentence;

    friend bool operator==(const ErrorReply &, const ErrorReply &) = default;
};

/// The one place that turns any exception into its reply: its kind and the sentence a user reads.
/// Errors of basic operations keep their own description.
ErrorReply errorReply(const std::exception_ptr &error);

} // namespace kiv
