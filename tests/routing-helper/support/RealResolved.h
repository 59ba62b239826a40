#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/Isolation.h"
#include "support/TemporaryFolder.h"

namespace kiv::routing::test {

/// Debian's real systemd-resolved (with a system bus of its own) running in the test process's
/// private namespaces, started by hand as systemd would: a tmpfs on /run, a dbus-daemon with the
/// default deny policy and resolved's own policy file, and the `systemd-resolve` user (added to
/// copies of /etc/passwd and /etc/group mounted over the real ones when the machine lacks it).
/// The package is only unpacked in the test kit's cache, never installed. resolved reads
/// /etc/resolv.conf and /etc/systemd/resolved.conf as mounted when it starts.
class RealResolved
{
public:
    /// Finds the package in the test kit's cache, where scripts/install-deps.sh puts it (the
    /// tests have no network), once per test process: the folder it is unpacked in, or nothing
    /// and why in `whyNot`. Call it before /var/lib is mounted over, since the package
    /// manager's state lives there.
    static std::optional<std::string> package(std::string &whyNot);
    /// Starts it, or gives nothing and says why in `whyNot`.
    static std::unique_ptr<RealResolved> start(std::string &whyNot);

    RealResolved(const RealResolved &) = delete;
    RealResolved &operator=(const RealResolved &) = delete;
    ~RealResolved();

    /// `resolvectl query` of the address of `name`, bypassing resolved's cache: what it prints.
    std::string query(const std::string &name) const;
    /// resolved's log so far, for failure messages.
    std::string log() const;

private:
    RealResolved() = default;
    bool launch(std::string &whyNot);

    std::string m_package;
    TemporaryFolder m_folder;
    std::optional<TmpfsMount> m_run;
    std::vector<std::unique_ptr<BindMount>> m_accounts;
    pid_t m_bus = -1;
    pid_t m_resolved = -1;
};

} // namespace kiv::routing::test
