#pragma once

#include <string>

#include <sys/types.h>

namespace kiv::routing::test {

/// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TemporaryFolder
{
public:
    TemporaryFolder();
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder();

    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/// Small file helpers for fixtures; they throw std::runtime_error on failure.
void writeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);
std::string readFile(const std::string &path);
bool exists(const std::string &path);
/// The permission bits of `path` itself (a link is not followed).
mode_t modeOf(const std::string &path);
uid_t ownerOf(const std::string &path);

} // namespace kiv::routing::test
