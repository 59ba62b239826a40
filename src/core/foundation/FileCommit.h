#pragma once

#include <sys/types.h>

#include <functional>
#include <system_error>

#include <QByteArrayView>
#include <QString>

namespace kiv {

class FileDescriptor;

/// The atomic steps by which finished work is put in place: a rename that never replaces anything,
/// a swap of two entries, and a whole-file write that readers see either old or new.
/// All throw the platform's error (std::system_error).
namespace FileCommit {

/// Renames `from` to `to` in one step, refusing (EEXIST) when anything already exists at `to`.
void renameNoReplace(const QString &from, const QString &to);

/// Swaps the two existing entries `first` and `second` in one step.
void exchange(const QString &first, const QString &second);

/// Throws the failed save of `path` with `code`: still the platform's error (std::system_error),
/// whose text is the sentence "KIV could not save <file name>: <cause>.", for a writer of its own
/// whose temporary must not be named.
[[noreturn]] void throwSaveFailure(std::error_code code, const QString &path);

/// Flushes the entries of `folder` to disk, so that a name just made or renamed in it survives a
/// power cut. Best effort: a failure is not reported.
void flushFolder(const QString &folder);

/// Writes `bytes` to a new file beside `path` with permission bits `mode`, flushes it to disk,
/// renames it over `path` and flushes the folder. A failure leaves `path` as it was; its text is
/// the sentence "KIV could not save <file name>: <cause>." (the disk is full, ...).
void writeAtomically(const QString &path, QByteArrayView bytes, mode_t mode);

/// The same without waiting for the bytes to reach the disk: readers still see the old file or
/// the new one whole, but after a crash of the machine the file may be empty. For files made
/// afresh before every use (a start's generated configuration), whose flush would only delay it.
void writeAtomicallyUnflushed(const QString &path, QByteArrayView bytes, mode_t mode);

/// The same for content produced piece by piece: `write` is handed the new file (and its path,
/// for error messages) and writes everything into it; whatever it throws leaves `path` as it was.
void writeAtomically(const QString &path, mode_t mode,
                     const std::function<void(const FileDescriptor &file, const QString &temporary)> &write);

} // namespace FileCommit
} // namespace kiv
