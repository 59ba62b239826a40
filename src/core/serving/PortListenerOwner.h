#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace kiv {

/// Who listens on a loopback port, from the kernel's socket tables (sock_diag) and the open
/// descriptors of processes: an answer on a site's port proves nothing until the socket that
/// gave it is known to belong to the site's own programs.
namespace PortListenerOwner {

/// Whether every TCP socket that listens for connections to 127.0.0.1:`port` (bound there, to
/// 0.0.0.0, or to a dual-stack ::) is open in one of `processes`. Nothing when that cannot be
/// told: the kernel's table cannot be read, or no such socket is listed.
std::optional<bool> isHeldBy(std::uint16_t port, const std::vector<pid_t> &processes);

/// The accounts whose TCP sockets listen for connections to 127.0.0.1:`port`, in the same sense;
/// empty when none listens, nothing when the kernel's table cannot be read.
std::optional<std::set<uid_t>> listeningAccounts(std::uint16_t port);

} // namespace PortListenerOwner
} // namespace kiv
