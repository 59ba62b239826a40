#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::front {

/// A compact copy of the site paths and pins of one exact `sites.json`, kept in
/// `<root>/cache/site-pins` by the front program itself. A registry of thousands of sites costs
/// more to read and check than the program a shim starts; the copy is made after a registry was
/// read in full and accepted, and is used only while the registry is the very same file (device,
/// inode, size, modification and change times), so it never tells anything the registry would
/// not. Every fault of the copy (missing, damaged, foreign, stale) only means reading the
/// registry again.
namespace SitePinsCache {

/// What identifies one version of the registry file.
struct Key
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modifiedSeconds = 0;
    std::uint64_t modifiedNanoseconds = 0;
    std::uint64_t changedSeconds = 0;
    std::uint64_t changedNanoseconds = 0;

    static Key of(const struct stat &registry);

    friend bool operator==(const Key &, const Key &) = default;
};

/// Receives one site's path and pins; views stay valid only during the call.
using Visit = std::function<void(std::string_view path, std::optional<std::string_view> phpVersion,
                                 std::optional<std::string_view> nodeVersion)>;

/// Hands every site of the copy made for `key` to `visit`, in registry order, and returns true;
/// returns false, having handed nothing, when there is no sound copy for exactly that key.
bool visit(const std::string &root, const Key &key, const Visit &visitor);

/// The copy being built while the registry is read.
class Writer
{
public:
    explicit Writer(const Key &key);

    /// Forgets the sites added so far (the registry named its sites twice; the later list counts).
    void restart();
    void add(std::string_view path, const std::optional<std::string> &phpVersion,
             const std::optional<std::string> &nodeVersion);
    /// Replaces the copy in one rename. Never fails: a copy that cannot be written is left out,
    /// and so is the copy of a registry changed in the last two seconds (a change in the same
    /// tick of the file system's clock could leave its times as they were).
    void save(const std::string &root) const noexcept;

private:
    Key m_key;
    std::string m_records;
    std::uint64_t m_count = 0;
};

} // namespace SitePinsCache
} // namespace kiv::front
