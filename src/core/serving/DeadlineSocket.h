#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

/// Receiving and sending on a non-blocking stream socket, every call bounded by one deadline:
/// each waits for the socket in `poll` with the time left, so a client that takes a byte now and
/// then cannot stretch the exchange past the deadline. Files go out with `sendfile`, as much per
/// call as the socket takes, so no copy of them passes through this process.
namespace DeadlineSocket {

using Clock = std::chrono::steady_clock;

/// Up to `size` bytes into `buffer`: their count, 0 when the peer closed, -1 on an error or
/// when the deadline passed first.
ssize_t receive(int socket, char *buffer, std::size_t size, Clock::time_point deadline);

/// Sends all `parts`, in as few calls as the socket takes (`flags` adds MSG_MORE); false when
/// the peer is gone or the deadline passed first.
bool sendParts(int socket, std::vector<iovec> parts, Clock::time_point deadline, int flags = 0);

/// Sends `length` bytes of `file` from `offset`. Where the kernel cannot send the file straight
/// to the socket, its bytes pass through `buffer` (`size` bytes) instead. False when the peer is
/// gone, the file ended early or the deadline passed first.
bool sendFile(int socket, int file, off_t offset, std::int64_t length, char *buffer, std::size_t size,
              Clock::time_point deadline);

/// Reads up to `size` bytes of `file` from `offset`; fewer only at the end of a file that shrank.
std::size_t readAt(int file, char *buffer, std::size_t size, off_t offset);

inline iovec part(const char *data, std::size_t size)
{
    return iovec{const_cast<char *>(data), size};
}

} // namespace DeadlineSocket
} // namespace kiv
