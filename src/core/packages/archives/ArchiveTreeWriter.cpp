#include "core/packages/archives/ArchiveTreeWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QList>

#include "core/foundation/SystemError.h"

namespace kiv {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// A folder made on the way to an entry, as tar makes one (less the umask).
constexpr mode_t implicitFolderMode = 0755;

QList<QByteArray> componentsOf(const QByteArray &path)
{
    QList<QByteArray> components;
    for (const QByteArray &component : path.split('/')) {
        if (!component.isEmpty() && component != ".") {
            components.append(component);
        }
    }
    return components;
}

/// Opens the folder `name` in `parent` without following a link, making it when missing.
FileDescriptor openFolder(int parent, const QByteArray &name, mode_t mode, const QString &path)
{
    FileDescriptor folder(openat(parent, name.constData(), folderFlags));
    if (!folder.isOpen() && errno == ENOENT) {
        if (mkdirat(parent, name.constData(), mode) != 0 && errno != EEXIST) {
            throwSystemError(errno, path);
        }
        folder = FileDescriptor(openat(parent, name.constData(), folderFlags));
    }
    if (!folder.isOpen()) {
        throwSystemError(errno, path);
    }
    return folder;
}

/// Clears the way for a new file or link: removes what is there unless it is a folder.
void removeExisting(int parent, const QByteArray &name, const QString &path)
{
    struct stat status = {};
    if (fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throwSystemError(errno, path);
    }
    if (S_ISDIR(status.st_mode)) {
        throwSystemError(EISDIR, path);
    }
    if (unlinkat(parent, name.constData(), 0) != 0) {
        throwSystemError(errno, path);
    }
}

void writeAllAt(int file, std::int64_t offset, const char *bytes, std::size_t size, const QString &path)
{
    while (size > 0) {
        const ssize_t written = pwrite(file, bytes, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, path);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

} // namespace

ArchiveTreeWriter::ArchiveTreeWriter(const QString &folder)
    : m_folder(folder)
    , m_descriptor(open(QFile::encodeName(folder).constData(), folderFlags))
{
    if (!m_descriptor.isOpen()) {
        throwSystemError(errno, folder);
    }
}

FileDescriptor ArchiveTreeWriter::parentOf(const QByteArray &path, QByteArray &name) const
{
    const QList<QByteArray> components = componentsOf(path);
    FileDescriptor parent(fcntl(m_descriptor.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent.isOpen()) {
        throwSystemError(errno, m_folder);
    }
    QString walked = m_folder;
    for (qsizetype index = 0; index + 1 < components.size(); ++index) {
        walked += QLatin1Char('/') + QFile::decodeName(components[index]);
        parent = openFolder(parent.get(), components[index], implicitFolderMode, walked);
    }
    name = components.isEmpty() ? QByteArray() : components.back();
    return parent;
}

void ArchiveTreeWriter::write(const GzipTarReader::Entry &entry, GzipTarReader &reader)
{
    QByteArray name;
    const FileDescriptor parent = parentOf(entry.path, name);
    const QString path = m_folder + QLatin1Char('/') + QFile::decodeName(entry.path);
    if (name.isEmpty()) {
        if (entry.type == 'd') {
            return; // the folder itself
        }
        throwSystemError(EINVAL, path);
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(entry.modified), 0}};
    switch (entry.type) {
    case 'd': {
        // Searchable by its owner while the rest lands inside; the caller settles its mode.
        const mode_t mode = (entry.permissions & 0777) | 0700;
        if (mkdirat(parent.get(), name.constData(), mode) == 0) {
            return;
        }
        if (errno != EEXIST) {
            throwSystemError(errno, path);
        }
        struct stat status = {};
        if (fstatat(parent.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno, path);
        }
        if (S_ISDIR(status.st_mode)) {
            return;
        }
        if (unlinkat(parent.get(), name.constData(), 0) != 0 ||
            mkdirat(parent.get(), name.constData(), mode) != 0) {
            throwSystemError(errno, path);
        }
        return;
    }
    case '-': {
        removeExisting(parent.get(), name, path);
        const FileDescriptor file(openat(parent.get(), name.constData(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         entry.permissions & 0777));
        if (!file.isOpen()) {
            throwSystemError(errno, path);
        }
        reader.readData([&](std::int64_t offset, const char *bytes, std::size_t size) {
            writeAllAt(file.get(), offset, bytes, size, path);
        });
        // A sparse file may end in a hole.
        if (ftruncate(file.get(), static_cast<off_t>(entry.size)) != 0 || futimens(file.get(), times) != 0) {
            throwSystemError(errno, path);
        }
        return;
    }
    case 'l':
        removeExisting(parent.get(), name, path);
        if (symlinkat(entry.linkTarget.constData(), parent.get(), name.constData()) != 0 ||
            utimensat(parent.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno, path);
        }
        return;
    default:
        throwSystemError(EINVAL, path);
    }
}

} // namespace kiv
