#pragma once

#include <unistd.h>

#include <cstdint>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kiv {

/// Owns a file descriptor and closes it when destroyed, so every way out of a function that
/// opened something (a throw included) gives the descriptor back.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor)
        : m_descriptor(descriptor)
    {}
    FileDescriptor(FileDescriptor &&other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1))
    {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        std::swap(m_descriptor, other.m_descriptor);
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_descriptor; }
    bool isOpen() const { return m_descriptor >= 0; }
    void reset()
    {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
            m_descriptor = -1;
        }
    }

    /// Opens `path` itself, never through a link in its last part (`O_NOFOLLOW`), without
    /// waiting on a pipe or device, closed on exec. Throws the platform's error, naming `path`.
    static FileDescriptor openWithoutFollowing(const QString &path, int flags);

    /// One read call's worth into `buffer`, retrying interruptions; 0 at the end of the file.
    /// Throws the platform's error, naming `path`.
    qsizetype readSome(char *buffer, qsizetype size, const QString &path) const;

    /// Everything up to the end of the file, but never more than `largest` bytes: a result of
    /// exactly `largest` bytes means the file may hold more. The buffer starts at `expected` + 1
    /// bytes (the size a status call reported), so a small file never costs the whole limit.
    QByteArray readUpTo(std::int64_t largest, const QString &path, std::int64_t expected = 0) const;

    /// Writes all of `bytes`, retrying interruptions and short writes. Throws the platform's error.
    void writeAll(QByteArrayView bytes, const QString &path) const;

private:
    int m_descriptor = -1;
};

} // namespace kiv
