#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::front {

/// Plain path arithmetic for the front program (no Qt). Paths are absolute UTF-8 texts.
namespace FrontPath {

/// `path` without "." and ".." components and duplicate slashes; relative paths are taken from
/// `base`. "/" stays "/".
std::string standardised(const std::string &path, const std::string &base = "/");
/// `path` made absolute from `base`, with "." components and duplicate slashes dropped but ".."
/// kept: after a symbolic link it leads where the kernel resolves it, not to the link's folder.
std::string absolute(const std::string &path, const std::string &base);
/// A path as a shell user means it: a leading "~" or "~user" is the home folder, the rest is
/// made absolute against `current` as `absolute` makes it: ".." stays for the kernel, which
/// takes it after a link to the parent of the link's target, where `ls` finds the folder.
std::string userPath(const std::string &path, const std::string &current, const std::string &home);
/// Whether `standardised` would return the path unchanged.
bool isStandard(std::string_view path);
/// The path with symbolic links resolved, or the standardised path when it cannot be resolved
/// (a folder that no longer exists still has pins above it).
std::string resolved(const std::string &path);
/// The path with links resolved, or nothing when it does not exist.
std::optional<std::string> resolvedExisting(const std::string &path);
std::string parent(const std::string &path);
std::string fileName(const std::string &path);
std::string join(const std::string &folder, const std::string &name);
/// Whether anything, a dangling link included, exists at the path.
bool entryExists(const std::string &path);
/// `path` equals `folder` or lies below it.
bool isInside(const std::string &path, const std::string &folder);

} // namespace FrontPath
} // namespace kiv::front
