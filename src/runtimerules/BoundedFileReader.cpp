#include "runtimerules/BoundedFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtimerules/FrontError.h"
#include "runtimerules/FrontPath.h"

namespace kiv::front {

void throwSystemError(int error, const std::string &path)
{
    throw FrontError(path + ": " + std::strerror(error));
}

BoundedFileReader::BoundedFileReader(const std::string &path, std::size_t limit)
    : m_path(path)
    , m_limit(limit)
{
    const std::string refusal =
        FrontPath::fileName(path) + " must be a regular file of at most " + std::to_string(limit) + " bytes.";
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (S_ISLNK(status.st_mode)) {
        throw FrontError(FrontPath::fileName(path) + " must be a regular file, not a symbolic link.");
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || static_cast<std::size_t>(status.st_size) > limit) {
        throw FrontError(refusal);
    }
    m_descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (m_descriptor < 0) {
        throwSystemError(errno, path);
    }
    // The entry may have been swapped between the check and the open.
    if (fstat(m_descriptor, &m_status) != 0 || !S_ISREG(m_status.st_mode)) {
        close(m_descriptor);
        throw FrontError(refusal);
    }
}

BoundedFileReader::~BoundedFileReader()
{
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

std::size_t BoundedFileReader::read(char *buffer, std::size_t capacity)
{
    for (;;) {
        const ssize_t count = ::read(m_descriptor, buffer, capacity);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, m_path);
        }
        m_total += static_cast<std::size_t>(count);
        if (m_total > m_limit) {
            throw FrontError(FrontPath::fileName(m_path) + " exceeds the size limit.");
        }
        return static_cast<std::size_t>(count);
    }
}

std::string BoundedFileReader::readAll(const std::string &path, std::size_t limit)
{
    BoundedFileReader file(path, limit);
    std::string bytes;
    char buffer[16384];
    while (const std::size_t count = file.read(buffer, sizeof buffer)) {
        bytes.append(buffer, count);
    }
    return bytes;
}

} // namespace kiv::front
