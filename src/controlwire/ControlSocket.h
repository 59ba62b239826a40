#pragma once

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kiv::front {

/// The socket operations both ends of the control channel share. They block, so the app calls
/// them off its main thread. Failures throw FrontError with the sentence the user sees.
namespace ControlSocket {

/// The address of a Unix socket at `path`; paths longer than 103 bytes are refused, so that one
/// data root works for every client and server whatever their platform's limit.
sockaddr_un address(const std::string &path);
/// The bytes of one line without its line feed; bytes after the line feed are dropped. More
/// than `limit` bytes before the line feed fail.
std::string readLine(int descriptor, std::size_t limit);
/// The same, for a reader of several lines: reads on from the bytes in `rest` and leaves there
/// the bytes that came after the line feed.
std::string readLine(int descriptor, std::size_t limit, std::string &rest);
/// Sends `data` and one line feed, never raising SIGPIPE.
void writeLine(const std::string &data, int descriptor);
/// The process at the other end of a connected socket, as the kernel recorded it at connect time.
struct Peer
{
    long userId = -1;
    long processId = -1;
};
/// None when it cannot be told.
std::optional<Peer> peer(int descriptor);
/// The user id of the process at the other end of a connected socket, or -1 when it cannot be
/// told.
long peerUserId(int descriptor);

} // namespace ControlSocket
} // namespace kiv::front
