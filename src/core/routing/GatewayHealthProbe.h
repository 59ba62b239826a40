#pragma once

#include <cstdint>

#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Asks the gateway on 127.0.0.1 whether it is the one of the current routing run: it must answer
/// GET "/__kiv/health" with 200 and exactly the run's token. Another program on the port, or a
/// gateway of an earlier run, never passes.
namespace GatewayHealthProbe {

inline constexpr int requestTimeoutMilliseconds = 400;
inline constexpr int resourceTimeoutMilliseconds = 500;

/// True only for status 200 with a UTF-8 body equal to `token` (same case, nothing trimmed).
/// Never fails: a refused connection, a time-out, a redirect or any other answer gives false. Uses its own
/// short-lived client with no proxy, cookies or cache, and ends its request before returning.
QCoro::Task<bool> probe(std::int64_t port, QString token);

} // namespace GatewayHealthProbe
} // namespace kiv
