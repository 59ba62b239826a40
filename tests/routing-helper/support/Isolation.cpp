#include "support/Isolation.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::routing::test {

namespace {

bool isolated = false;

bool bringLoopbackUp()
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    ::close(control);
    return up;
}

} // namespace

bool enterPrivateNamespaces()
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return false;
    }
    // Without this, a bind mount made by a test could propagate back to the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    isolated = bringLoopbackUp();
    return isolated;
}

bool isIsolated()
{
    return isolated;
}

BindMount::BindMount(const std::string &source, const std::string &target)
    : m_target(target)
{
    if (!isolated) {
        throw std::logic_error("bind mounts are only made inside the test's private mount namespace");
    }
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("could not bind " + source + " over " + target + ": " +
                                 std::strerror(errno));
    }
}

BindMount::~BindMount()
{
    ::umount2(m_target.c_str(), MNT_DETACH);
}

TmpfsMount::TmpfsMount(const std::string &target)
    : m_target(target)
{
    if (!isolated) {
        throw std::logic_error("tmpfs mounts are only made inside the test's private mount namespace");
    }
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        throw std::runtime_error("could not mount a tmpfs on " + target + ": " + std::strerror(errno));
    }
}

TmpfsMount::TmpfsMount(TmpfsMount &&other) noexcept
    : m_target(std::move(other.m_target))
{
    other.m_target.clear();
}

TmpfsMount::~TmpfsMount()
{
    if (!m_target.empty()) {
        ::umount2(m_target.c_str(), MNT_DETACH);
    }
}

} // namespace kiv::routing::test
