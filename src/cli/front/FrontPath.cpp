#include "cli/front/FrontPath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace kiv::front::FrontPath {

namespace {

/// Absolute without empty, "." or ".." components and without a trailing slash.
bool isStandard(const std::string &path)
{
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path.back() == '/')) {
        return false;
    }
    return path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
           path.find("/../") == std::string::npos && !path.ends_with("/.") && !path.ends_with("/..");
}

} // namespace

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
    struct stat status
    {};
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
