#include "runtimerules/FrontPath.h"

#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace kiv::front::FrontPath {

/// Absolute without empty, "." or ".." components and without a trailing slash. One pass over
/// the components: every site of a registry is checked.
bool isStandard(std::string_view path)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    if (path.size() == 1) {
        return true;
    }
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::string standardised(const std::string &path, const std::string &base)
{
    // Most paths (every site of a registry) are already standard; taking them apart costs more.
    if (isStandard(path)) {
        return path;
    }
    const std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= full.size()) {
        std::size_t end = full.find('/', start);
        if (end == std::string::npos) {
            end = full.size();
        }
        const std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const std::string &part : parts) {
        result += "/" + part;
    }
    return result.empty() ? "/" : result;
}

std::string userPath(const std::string &path, const std::string &current, const std::string &home)
{
    std::string expanded = path;
    if (!path.empty() && path[0] == '~') {
        const std::size_t slash = path.find('/');
        const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
        if (user.empty()) {
            expanded = home + rest;
        } else if (const passwd *account = getpwnam(user.c_str());
                   account != nullptr && account->pw_dir != nullptr) {
            expanded = std::string(account->pw_dir) + rest;
        }
    }
    return absolute(expanded, current);
}

std::optional<std::string> resolvedExisting(const std::string &path)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer);
}

std::string resolved(const std::string &path)
{
    const std::string clean = standardised(path);
    return resolvedExisting(clean).value_or(clean);
}

std::string absolute(const std::string &path, const std::string &base)
{
    const std::string full = !path.empty() && path[0] == '/' ? path : base + "/" + path;
    std::string result;
    std::size_t start = 0;
    while (start < full.size()) {
        std::size_t end = full.find('/', start);
        if (end == std::string::npos) {
            end = full.size();
        }
        const std::string part = full.substr(start, end - start);
        if (!part.empty() && part != ".") {
            result += "/" + part;
        }
        start = end + 1;
    }
    return result.empty() ? "/" : result;
}

std::string parent(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string fileName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string &folder, const std::string &name)
{
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

bool entryExists(const std::string &path)
{
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0;
}

bool isInside(const std::string &path, const std::string &folder)
{
    if (folder == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

} // namespace kiv::front::FrontPath
