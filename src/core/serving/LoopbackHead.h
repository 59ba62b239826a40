#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <QByteArray>

#include <qcoro/qcorotask.h>

namespace kiv {

/// One HTTP HEAD request to a server on 127.0.0.1, asked on the calling thread's event loop
/// without Qt's network access, which hands each request to a thread of its own: a readiness
/// probe waits for this answer and nothing else.
namespace LoopbackHead {

/// The status of one HEAD request for `path` (with `Host: 127.0.0.1:port`, the connection closed
/// afterwards) to 127.0.0.1:`port`; none when the connection is refused or closed, or no status
/// line came within `limit`. A redirect is the answer, never followed. Main thread.
QCoro::Task<std::optional<int>> status(std::uint16_t port, QByteArray path, std::chrono::milliseconds limit);

/// The status code of an answer's first line ("HTTP/1.1 204 No Content"); none when `answer`
/// does not begin with a whole status line.
std::optional<int> statusOf(const QByteArray &answer);

} // namespace LoopbackHead
} // namespace kiv
