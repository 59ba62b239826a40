#include "core/foundation/FolderRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

namespace {

/// Deeper folders are left: each level holds a descriptor open.
constexpr int deepestFolder = 256;

struct Entry
{
    bool isFolder = false;
    std::uint64_t mount = 0;
};

std::optional<Entry> entryAt(int folder, const char *name, int flags)
{
    struct statx status = {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID,
                &status) != 0 ||
        !(status.stx_mask & STATX_MNT_ID)) {
        return std::nullopt;
    }
    return Entry{.isFolder = S_ISDIR(status.stx_mode), .mount = status.stx_mnt_id};
}

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    const int listed = ::dup(folder);
    DIR *listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) {
            ::close(listed);
        }
        return names;
    }
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

/// Removes what the open `folder` holds on `mount`; false when anything stayed.
bool emptyOnMount(int folder, std::uint64_t mount, int depth)
{
    bool emptied = true;
    for (const std::string &name : namesIn(folder)) {
        const std::optional<Entry> entry = entryAt(folder, name.c_str(), 0);
        if (!entry || entry->mount != mount) {
            emptied = false; // another mount is never entered
            continue;
        }
        if (!entry->isFolder) {
            emptied = ::unlinkat(folder, name.c_str(), 0) == 0 && emptied;
            continue;
        }
        const FileDescriptor child(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Looked at again once open: the name may have been given to another folder meanwhile.
        const std::optional<Entry> opened =
            child.isOpen() ? entryAt(child.get(), "", AT_EMPTY_PATH) : std::nullopt;
        if (!opened || opened->mount != mount || depth >= deepestFolder ||
            !emptyOnMount(child.get(), mount, depth + 1)) {
            emptied = false;
            continue;
        }
        emptied = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
    }
    return emptied;
}

} // namespace

bool removeFolderTree(const QString &path)
{
    if (path.isEmpty()) {
        return true;
    }
    if (!QDir::isAbsolutePath(path)) {
        return false;
    }
    return QDir(path).removeRecursively();
}

bool removeFolderTreeOnItsMount(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    const QByteArray parent = QFile::encodeName(QDir::cleanPath(path + QStringLiteral("/..")));
    const std::optional<Entry> around = entryAt(AT_FDCWD, parent.constData(), 0);
    const FileDescriptor folder(::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::optional<Entry> own =
        folder.isOpen() ? entryAt(folder.get(), "", AT_EMPTY_PATH) : std::nullopt;
    if (!around || !own || own->mount != around->mount) {
        return false;
    }
    return emptyOnMount(folder.get(), own->mount, 0) && ::rmdir(encoded.constData()) == 0;
}

} // namespace kiv
