#include "core/foundation/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <QFile>

#include "core/foundation/SystemError.h"

namespace kiv {

namespace {

struct DirectoryCloser
{
    void operator()(DIR *directory) const { closedir(directory); }
};

QStringList readNames(DIR *directory, const QString &folder, qsizetype limit, bool skipHidden)
{
    QStringList names;
    while (limit < 0 || names.size() < limit) {
        errno = 0;
        const dirent *entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                throwSystemError(errno, folder);
            }
            break;
        }
        const QByteArray name(entry->d_name);
        if (name != "." && name != ".." && !(skipHidden && name.startsWith('.'))) {
            names.append(QFile::decodeName(name));
        }
    }
    return names;
}

} // namespace

QStringList folderEntryNames(const QString &folder, qsizetype limit)
{
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(QFile::encodeName(folder).constData()));
    if (!directory) {
        throwSystemError(errno, folder);
    }
    return readNames(directory.get(), folder, limit, false);
}

QStringList folderEntryNames(int descriptor, const QString &folder, qsizetype limit, bool skipHidden)
{
    // The listing owns (and closes) a descriptor of its own; the caller's stays open.
    const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        throwSystemError(errno, folder);
    }
    const std::unique_ptr<DIR, DirectoryCloser> directory(fdopendir(own));
    if (!directory) {
        const int error = errno;
        close(own);
        throwSystemError(error, folder);
    }
    // A duplicate shares the read position: start from the first entry whatever was read before.
    rewinddir(directory.get());
    return readNames(directory.get(), folder, limit, skipHidden);
}

bool entryExists(const QString &path)
{
    struct stat status = {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace kiv
