#pragma once

#include <string>

#include <sys/types.h>

namespace kiv::routing::test {

/// The user id of nobody, whom the helper drops to and the tests check ownership against.
inline constexpr uid_t nobody = 65534;

/// Moves the test process into its own network and mount namespaces (before any thread starts),
/// so that tests can use the helper's fixed ports and system paths without touching the machine.
/// False when the process may not (not root).
bool enterPrivateNamespaces();
/// Whether enterPrivateNamespaces() succeeded.
bool isIsolated();

/// Mounts `source` over `target` in the test's private mount namespace until destroyed.
class BindMount
{
public:
    BindMount(const std::string &source, const std::string &target);
    BindMount(const BindMount &) = delete;
    BindMount &operator=(const BindMount &) = delete;
    ~BindMount();

private:
    std::string m_target;
};

/// Mounts an empty tmpfs over `target` in the test's private mount namespace until destroyed.
class TmpfsMount
{
public:
    explicit TmpfsMount(const std::string &target);
    TmpfsMount(TmpfsMount &&other) noexcept;
    TmpfsMount &operator=(TmpfsMount &&) = delete;
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    ~TmpfsMount();

private:
    std::string m_target;
};

} // namespace kiv::routing::test
