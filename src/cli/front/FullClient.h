#pragma once

#include <string>

namespace kiv::front {

/// The Qt client `kiv-cli-full`, installed with the front program. It answers every command
/// the front program does not, and the checks that need the app's own verification code.
namespace FullClient {

/// Where the full client is: beside the running front program, else in the internal programs'
/// folder of its installation. Throws FrontError.
std::string path();

/// Replaces this process with the full client, keeping the arguments and the environment.
/// Returns only by throwing FrontError.
[[noreturn]] void handOver(char **argv);

/// The word the full client takes for the check of a managed Bun, followed by the data root,
/// the Bun executable as listed and the version the inventory gives it.
inline constexpr char verifyManagedBunWord[] = "--verify-managed-bun";

/// Proves a managed Bun against its signed receipt through the full client before it may run.
/// Throws FrontError with the check's own sentence when the check refuses.
void requireManagedBun(const std::string &root, const std::string &executable, const std::string &version);

} // namespace FullClient
} // namespace kiv::front
