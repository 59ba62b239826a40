#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace kiv::front {

/// Reading a regular file (never through a link at its last step, never blocking on a FIFO) of
/// at most `limit` bytes. Large files are streamed through one reused buffer, because touching
/// fresh memory costs more here than the read itself.
class BoundedFileReader
{
public:
    /// Opens the file after checking its kind and size. Throws FrontError "<name> must be a
    /// regular file, not a symbolic link." for a link, "<name> must be a regular file of at
    /// most <limit> bytes." for another kind or a larger file, and the platform's error when it cannot
    /// be opened.
    BoundedFileReader(const std::string &path, std::size_t limit);
    ~BoundedFileReader();
    BoundedFileReader(const BoundedFileReader &) = delete;
    BoundedFileReader &operator=(const BoundedFileReader &) = delete;

    /// The next bytes into `buffer`; 0 at the end. Throws "<name> exceeds the size limit." when
    /// the file grew past the limit while it was read.
    std::size_t read(char *buffer, std::size_t capacity);

    /// What the opened file was when it was opened (owner, mode, identity and times).
    const struct stat &status() const { return m_status; }
    /// The open file, for mapping it.
    int descriptor() const { return m_descriptor; }

    /// The whole file; for the small files (pins, manifests, profiles) only.
    static std::string readAll(const std::string &path, std::size_t limit);

private:
    std::string m_path;
    std::size_t m_limit = 0;
    std::size_t m_total = 0;
    int m_descriptor = -1;
    struct stat m_status = {};
};

} // namespace kiv::front
