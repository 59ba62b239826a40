#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kiv::front::test {

/// A temporary folder for fixture project trees, removed with everything in it.
class TemporaryTree
{
public:
    TemporaryTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-front-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
        m_root = std::filesystem::canonical(m_root).string();
    }
    ~TemporaryTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    TemporaryTree(const TemporaryTree &) = delete;
    TemporaryTree &operator=(const TemporaryTree &) = delete;

    const std::string &root() const { return m_root; }
    std::string path(const std::string &relative) const { return m_root + "/" + relative; }

    /// Writes `content` at `relative`, creating its folders.
    std::string write(const std::string &relative, const std::string &content, mode_t mode = 0644) const
    {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << content;
        chmod(full.c_str(), mode);
        return full;
    }
    std::string folder(const std::string &relative) const
    {
        const std::string full = path(relative);
        std::filesystem::create_directories(full);
        return full;
    }

private:
    std::string m_root;
};

} // namespace kiv::front::test
