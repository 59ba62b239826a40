#include "core/foundation/FolderEntries.h"

#include <dirent.h>
#include <sys/stat.h>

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

} // namespace

QStringList folderEntryNames(const QString &folder, qsizetype limit)
{
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(QFile::encodeName(folder).constData()));
    if (!directory) {
        throwSystemError(errno, folder);
    }
    QStringList names;
    while (limit < 0 || names.size() < limit) {
        errno = 0;
        const dirent *entry = readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throwSystemError(errno, folder);
            }
            break;
        }
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(QFile::decodeName(name));
        }
    }
    return names;
}

bool entryExists(const QString &path)
{
    struct stat status
    {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0;
}

} // namespace kiv
