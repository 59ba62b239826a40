#include "core/serving/DeadlineSocket.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::DeadlineSocket {

namespace {

/// The most one sendfile call is asked to move; the socket takes less whenever its buffer is
/// full, so this only keeps the count inside what the call accepts.
constexpr std::int64_t largestSendfileCount = 1 << 30;

/// Waits until `socket` is ready for `events`; false when the deadline passed first or the
/// wait failed.
bool waitForSocketEvent(int socket, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watched{socket, events, 0};
        const int ready = poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000)));
        if (ready > 0) {
            return true; // an error or hang-up shows in the next call
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool isWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

/// Streams the file through `buffer`, for files the kernel cannot send itself.
bool copyThroughBuffer(int socket, int file, off_t offset, std::int64_t length, char *buffer,
                       std::size_t size, Clock::time_point deadline)
{
    while (length > 0) {
        const std::size_t count =
            readAt(file, buffer,
                   static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(size))),
                   offset);
        if (count == 0 || !sendParts(socket, {part(buffer, count)}, deadline)) {
            return false;
        }
        offset += static_cast<off_t>(count);
        length -= static_cast<std::int64_t>(count);
    }
    return true;
}

} // namespace

ssize_t receive(int socket, char *buffer, std::size_t size, Clock::time_point deadline)
{
    for (;;) {
        const ssize_t count = recv(socket, buffer, size, MSG_DONTWAIT);
        if (count >= 0) {
            return count;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!isWouldBlock(errno) || !waitForSocketEvent(socket, POLLIN, deadline)) {
            return -1;
        }
    }
}

bool sendParts(int socket, std::vector<iovec> parts, Clock::time_point deadline, int flags)
{
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!isWouldBlock(errno) || !waitForSocketEvent(socket, POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        auto remaining = static_cast<std::size_t>(sent);
        while (first < parts.size() && remaining >= parts[first].iov_len) {
            remaining -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + remaining;
            parts[first].iov_len -= remaining;
        }
    }
    return true;
}

bool sendFile(int socket, int file, off_t offset, std::int64_t length, char *buffer, std::size_t size,
              Clock::time_point deadline)
{
    while (length > 0) {
        const ssize_t sent =
            sendfile(socket, file, &offset, static_cast<std::size_t>(std::min(length, largestSendfileCount)));
        if (sent > 0) {
            length -= sent;
            continue;
        }
        if (sent == 0) {
            return false; // the file ended before the length its head announced
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            return copyThroughBuffer(socket, file, offset, length, buffer, size, deadline);
        }
        if (!isWouldBlock(errno) || !waitForSocketEvent(socket, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

std::size_t readAt(int file, char *buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = pread(file, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 1) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

} // namespace kiv::DeadlineSocket
