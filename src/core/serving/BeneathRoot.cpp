#include "core/serving/BeneathRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QByteArray>

namespace kiv::BeneathRoot {

namespace {

/// Cleared once the kernel has said it has no openat2, so later opens go straight to the walk.
std::atomic<bool> kernelHasOpenat2 = true;
/// openat2 asks for another try when a rename raced the resolution; a folder renamed over and
/// over must not hold the caller for ever.
constexpr int largestRaceRetries = 8;

/// Opens `name` in `folder` without following a link there, retrying interruptions.
int openPieceAt(int folder, const QByteArray &name, int flags)
{
    int descriptor = -1;
    do {
        descriptor = ::openat(folder, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

/// The folder `name` in `folder`, or -1 with errno ELOOP for a link and ENOTDIR for anything
/// else that is not a folder.
int openFolderAt(int folder, const QByteArray &name)
{
    const int descriptor = openPieceAt(folder, name, O_PATH);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status = {};
    if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode)) {
        const int error = S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

} // namespace

FileDescriptor open(int root, QByteArrayView relative, int flags)
{
    if (kernelHasOpenat2.load(std::memory_order_relaxed)) {
        const QByteArray path = relative.toByteArray();
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int descriptor = -1;
        int races = 0;
        do {
            descriptor = static_cast<int>(syscall(SYS_openat2, root, path.constData(), &how, sizeof how));
        } while (descriptor < 0 && (errno == EINTR || (errno == EAGAIN && ++races < largestRaceRetries)));
        if (descriptor >= 0 || errno != ENOSYS) {
            return FileDescriptor(descriptor);
        }
        kernelHasOpenat2.store(false, std::memory_order_relaxed);
    }
    return walk(root, relative, flags);
}

FileDescriptor walk(int root, QByteArrayView relative, int flags)
{
    if (relative == ".") {
        return FileDescriptor(openPieceAt(root, ".", flags));
    }
    FileDescriptor folder;
    int current = root;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = relative.indexOf('/', start);
        const QByteArray piece =
            relative.sliced(start, (slash < 0 ? relative.size() : slash) - start).toByteArray();
        if (piece.isEmpty() || piece == "." || piece == "..") {
            errno = ENOENT;
            return {};
        }
        if (slash < 0) {
            return FileDescriptor(openPieceAt(current, piece, flags));
        }
        folder = FileDescriptor(openFolderAt(current, piece));
        if (!folder.isOpen()) {
            return {};
        }
        current = folder.get();
        start = slash + 1;
    }
}

} // namespace kiv::BeneathRoot
