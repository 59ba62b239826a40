#include "core/foundation/OwnedTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"

namespace kiv::OwnedTree {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// `path` absolute and clean, with the links in its existing part resolved. The part that does
/// not exist yet is kept as written, so a root about to be created resolves too.
QString resolvedPath(const QString &path)
{
    QString existing = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    QStringList missing;
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty() || existing == QLatin1String("/")) {
            missing.prepend(canonical.isEmpty() ? existing : canonical);
            return QDir::cleanPath(missing.join(QLatin1Char('/')));
        }
        const QFileInfo info(existing);
        missing.prepend(info.fileName());
        existing = info.path();
    }
}

void requireOwned(const FileDescriptor &folder, const Sentences &sentences)
{
    struct stat status = {};
    if (fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) || !isOwnedAndPrivate(status)) {
        throw KIVError(sentences.notOwned);
    }
}

[[noreturn]] void throwOpenFailure(int error, const QString &path, const Sentences &sentences)
{
    if (error == ENOENT && sentences.missing.isEmpty()) {
        throwSystemError(error, path);
    }
    if (error == ENOENT) {
        throw KIVError(sentences.missing);
    }
    if (error == ELOOP || error == ENOTDIR) {
        throw KIVError(sentences.linkOrFile);
    }
    throwSystemError(error, path);
}

bool isSafeComponent(const QString &component)
{
    return !component.isEmpty() && component != QLatin1String(".") && component != QLatin1String("..") &&
           !component.contains(QLatin1Char('/')) && !component.contains(QChar(u'\0'));
}

FileDescriptor openRoot(const QString &root, const Sentences &sentences)
{
    // A resolved root holds no link any more, so one rule opens both kinds.
    FileDescriptor folder(open(QFile::encodeName(root).constData(), folderFlags));
    if (!folder.isOpen()) {
        const int error = errno;
        if (!sentences.cannotOpenRoot.isEmpty()) {
            throw KIVError(sentences.cannotOpenRoot);
        }
        throwOpenFailure(error, root, sentences);
    }
    return folder;
}

constexpr qsizetype digestChunk = 1'048'576;

bool sameStatus(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_mode == second.st_mode && first.st_nlink == second.st_nlink &&
           first.st_uid == second.st_uid && first.st_size == second.st_size &&
           first.st_mtim.tv_sec == second.st_mtim.tv_sec && first.st_mtim.tv_nsec == second.st_mtim.tv_nsec &&
           first.st_ctim.tv_sec == second.st_ctim.tv_sec && first.st_ctim.tv_nsec == second.st_ctim.tv_nsec;
}

/// The open file and its first status, once it proved to be a private regular file of the user
/// within `limit`.
struct OpenedFile
{
    FileDescriptor file;
    struct stat before = {};
};

OpenedFile openOwnedFile(const QByteArray &encoded, std::int64_t limit, const FileSentences &sentences)
{
    OpenedFile opened{
        FileDescriptor(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), {}};
    if (!opened.file.isOpen()) {
        throw KIVError(sentences.cannotRead);
    }
    const struct stat &before = opened.before;
    if (fstat(opened.file.get(), &opened.before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_uid != getuid() || before.st_nlink != 1 || (before.st_mode & 022) != 0 ||
        before.st_size < 0 || before.st_size > limit) {
        throw KIVError(sentences.unsafeFile);
    }
    return opened;
}

/// The file must still be what its first status described, and still be found at its path.
void requireUnchanged(const OpenedFile &opened, const QByteArray &encoded, const FileSentences &sentences)
{
    struct stat after = {};
    struct stat atPath = {};
    if (fstat(opened.file.get(), &after) != 0 || lstat(encoded.constData(), &atPath) != 0 ||
        !sameStatus(opened.before, after) || !sameStatus(after, atPath)) {
        throw KIVError(sentences.changedWhileRead);
    }
}

} // namespace

QByteArray readFile(const QString &path, std::int64_t limit, const FileSentences &sentences,
                    const std::function<void()> &whileOpen)
{
    const QByteArray encoded = QFile::encodeName(path);
    const OpenedFile opened = openOwnedFile(encoded, limit, sentences);
    if (whileOpen) {
        whileOpen();
    }
    // One byte past the limit is enough to know the file grew.
    QByteArray bytes = opened.file.readUpTo(limit + 1, path, opened.before.st_size);
    if (bytes.size() > limit) {
        throw KIVError(sentences.changedWhileRead);
    }
    requireUnchanged(opened, encoded, sentences);
    return bytes;
}

FileDigest digestFile(const QString &path, std::int64_t limit, QByteArray &buffer,
                      const FileSentences &sentences)
{
    const QByteArray encoded = QFile::encodeName(path);
    const OpenedFile opened = openOwnedFile(encoded, limit, sentences);
    buffer.resize(digestChunk);
    Sha256 hash;
    std::int64_t total = 0;
    for (;;) {
        const qsizetype count = opened.file.readSome(buffer.data(), buffer.size(), path);
        if (count == 0) {
            break;
        }
        total += count;
        if (total > limit) {
            throw KIVError(sentences.changedWhileRead);
        }
        hash.add(QByteArrayView(buffer.constData(), count));
    }
    requireUnchanged(opened, encoded, sentences);
    return FileDigest{.hexDigest = QString::fromLatin1(hash.finish().toHex()), .byteCount = total};
}

bool isOwnedAndPrivate(const struct stat &status)
{
    return status.st_uid == getuid() && (status.st_mode & 022) == 0;
}

QString directory(const QString &root, const QStringList &components, const Options &options,
                  const Sentences &sentences)
{
    QString result = options.rootLinks == RootLinks::resolve
                         ? resolvedPath(root)
                         : QDir::cleanPath(QDir::current().absoluteFilePath(root));
    if (options.create) {
        struct stat status = {};
        // An existing root is left as it is: a link to it is judged by the rule below, not by mkdir.
        if (lstat(QFile::encodeName(result).constData(), &status) != 0) {
            KIVPaths::ensureDirectory(result);
        }
    }
    FileDescriptor folder = openRoot(result, sentences);
    requireOwned(folder, sentences);
    for (const QString &component : components) {
        if (!isSafeComponent(component)) {
            throw KIVError(sentences.unsafeComponent);
        }
        const QByteArray name = QFile::encodeName(component);
        const QString path = result + QLatin1Char('/') + component;
        if (options.create && mkdirat(folder.get(), name.constData(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            if (!sentences.cannotCreate.isEmpty()) {
                throw KIVError(sentences.cannotCreate);
            }
            throwSystemError(error, path);
        }
        // Opened relative to the folder whose status was just proved, so nothing on the way can
        // be swapped for a link between the check and the use.
        FileDescriptor next(openat(folder.get(), name.constData(), folderFlags));
        if (!next.isOpen()) {
            throwOpenFailure(errno, path, sentences);
        }
        requireOwned(next, sentences);
        folder = std::move(next);
        result = path;
    }
    return result;
}

QStringList componentsBelow(const QString &folder, const QString &root, const QString &outside)
{
    const QString absoluteRoot = QDir::current().absoluteFilePath(root);
    const QString absoluteFolder = QDir::current().absoluteFilePath(folder);
    const QStringList rootPieces = absoluteRoot.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList folderPieces = absoluteFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const auto dotted = [](const QStringList &pieces) {
        return pieces.contains(QLatin1String(".")) || pieces.contains(QLatin1String(".."));
    };
    if (dotted(rootPieces) || dotted(folderPieces) || folderPieces.size() < rootPieces.size() ||
        folderPieces.mid(0, rootPieces.size()) != rootPieces) {
        throw KIVError(outside);
    }
    return folderPieces.mid(rootPieces.size());
}

} // namespace kiv::OwnedTree
