#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv {

/// Folders under the data root that nobody but the user may change: a chain of folders opened one
/// component at a time relative to the folder proved before it, never following a symbolic link,
/// each required to be a folder of the user that group and others cannot write. Every package
/// road prepares and checks its folders through here; each brings the sentences its users read.
namespace OwnedTree {

struct Sentences
{
    QString notOwned;        ///< a folder of another user, or writable by group or others
    QString linkOrFile;      ///< a component that is a symbolic link or not a folder
    QString missing;         ///< a missing component; empty: the platform's error
    QString cannotOpenRoot;  ///< the root cannot be opened; empty: as for a component
    QString cannotCreate;    ///< a component cannot be created; empty: the platform's error
    QString unsafeComponent; ///< a component that is empty, ".", ".." or holds "/"
};

enum class RootLinks
{
    resolve, ///< the root may be reached through links (a data root on another volume)
    refuse,  ///< the root itself must be a real folder
};

struct Options
{
    bool create = false; ///< create the root (with its parents) and missing components, mode 0700
    RootLinks rootLinks = RootLinks::resolve;
};

/// The user's own, and writable by no one else.
bool isOwnedAndPrivate(const struct stat &status);

/// Opens `root` and then each of `components` below it, requiring every folder of the chain,
/// the root included, to be owned and private. Returns the root (links resolved when allowed)
/// with the components appended. Folders created before a failure stay. Throws KIVError with the
/// caller's sentences, or the platform's error where a sentence is left empty. Thread-safe.
QString directory(const QString &root, const QStringList &components, const Options &options,
                  const Sentences &sentences);

/// The sentences of the file reads: each road names its own package.
struct FileSentences
{
    QString cannotRead;       ///< the file cannot be opened without following a link
    QString unsafeFile;       ///< not a regular file of the user with one link, private, within the limit
    QString changedWhileRead; ///< the file grew, or its status or its place changed while read
};

/// The bytes of a regular file of the user with one link, that no one else can write, at most
/// `limit` bytes long, and unchanged while it was read (same status before and after, and the
/// path still names it). A final symbolic link is never followed. `whileOpen`, when set, runs
/// after the first status was taken and before the read: tests change the file there. Throws
/// KIVError; a failed read throws the platform's error. Thread-safe.
QByteArray readFile(const QString &path, std::int64_t limit, const FileSentences &sentences,
                    const std::function<void()> &whileOpen = {});

struct FileDigest
{
    QString hexDigest; ///< lower-case hexadecimal SHA-256
    std::int64_t byteCount = 0;
};

/// `readFile`'s rules, but the file is digested through `buffer` (resized to one chunk and
/// reused by the caller from file to file) instead of being held in memory.
FileDigest digestFile(const QString &path, std::int64_t limit, QByteArray &buffer,
                      const FileSentences &sentences);

/// The components of `folder` below `root`, both taken as written (no links resolved): empty
/// when they are the same folder. Throws KIVError with `outside` when `folder` is not `root` or
/// below it, or when either holds a "." or ".." component.
QStringList componentsBelow(const QString &folder, const QString &root, const QString &outside);

} // namespace OwnedTree
} // namespace kiv
