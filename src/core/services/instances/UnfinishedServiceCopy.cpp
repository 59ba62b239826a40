#include "core/services/instances/UnfinishedServiceCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <QFile>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/SystemError.h"

namespace kiv::UnfinishedServiceCopy {

namespace {

QString markIn(const QString &instanceFolder)
{
    return instanceFolder + u'/' + markName;
}

constexpr std::string_view creationText = "creation\n";
constexpr std::string_view additionText = "addition\n";

std::string_view textOf(Work work)
{
    switch (work) {
    case Work::copy:
        break;
    case Work::creation:
        return creationText;
    case Work::addition:
        return additionText;
    }
    return {};
}

void flush(const QString &path, int flags)
{
    const FileDescriptor opened(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW));
    if (!opened.isOpen() || ::fsync(opened.get()) != 0) {
        throwSystemError(errno, path);
    }
}

/// The folder's own entry, and with it the new folder and the mark, survive a power cut.
void flushFolders(const QString &instanceFolder)
{
    flush(instanceFolder, O_RDONLY | O_DIRECTORY);
    const qsizetype slash = instanceFolder.lastIndexOf(u'/');
    if (slash > 0) {
        flush(instanceFolder.left(slash), O_RDONLY | O_DIRECTORY);
    }
}

bool isRealFolder(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

void mark(const QString &instanceFolder, Work work)
{
    const QString path = markIn(instanceFolder);
    const FileDescriptor created(::open(QFile::encodeName(path).constData(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!created.isOpen()) {
        throwSystemError(errno, path);
    }
    const std::string_view text = textOf(work);
    if (!text.empty() &&
        ::write(created.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throwSystemError(errno == 0 ? EIO : errno, path);
    }
    if (::fsync(created.get()) != 0) {
        throwSystemError(errno, path);
    }
    flushFolders(instanceFolder);
}

void clear(const QString &instanceFolder)
{
    const QString path = markIn(instanceFolder);
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throwSystemError(errno, path);
    }
    flush(instanceFolder, O_RDONLY | O_DIRECTORY);
}

bool isMarked(const QString &instanceFolder)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(markIn(instanceFolder)).constData(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

std::optional<Work> markedWork(const QString &instanceFolder)
{
    const QString path = markIn(instanceFolder);
    const FileDescriptor opened(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status = {};
    if (!opened.isOpen() || ::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::array<char, creationText.size() + 1> text = {};
    const ssize_t length = ::read(opened.get(), text.data(), text.size());
    const std::string_view read(text.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
    if (read == creationText) {
        return Work::creation;
    }
    return read == additionText ? Work::addition : Work::copy;
}

bool removeMarkedFolder(const QString &instanceFolder)
{
    if (!isRealFolder(instanceFolder) || !isMarked(instanceFolder)) {
        return false;
    }
    QStringList names;
    try {
        names = folderEntryNames(instanceFolder);
    } catch (const std::exception &) {
        return false;
    }
    bool removedAll = true;
    for (const QString &name : names) {
        if (name == markName) {
            continue;
        }
        const QString path = instanceFolder + u'/' + name;
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            removedAll = false;
            continue;
        }
        // A link goes itself, never what it points at; a mount inside stays with its files.
        removedAll = (S_ISDIR(status.st_mode) ? removeFolderTreeOnItsMount(path)
                                              : ::unlink(QFile::encodeName(path).constData()) == 0) &&
                     removedAll;
    }
    if (!removedAll) {
        return false;
    }
    return ::unlink(QFile::encodeName(markIn(instanceFolder)).constData()) == 0 &&
           ::rmdir(QFile::encodeName(instanceFolder).constData()) == 0;
}

} // namespace kiv::UnfinishedServiceCopy
