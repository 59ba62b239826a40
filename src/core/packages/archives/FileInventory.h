#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>

#include <QByteArray>
#include <QString>

namespace kiv {

/// SHA-256 inventories of package folders: a map from relative path (components joined by "/",
/// no leading "/") to the lower-case hexadecimal digest of the file's bytes. The walk is shared by
/// every kind of package; each brings its own limits, ownership rule, file reader and messages.
namespace FileInventory {

using Digests = std::map<QString, QString>;

struct Rules
{
    int deepestLevel = 0;               ///< the start folder is level 0
    int largestEntryCount = 0;          ///< files and folders counted, the skipped file excluded
    std::int64_t largestTotalBytes = 0; ///< bytes read by the whole walk
    QString skippedTopLevelFile;        ///< left out when directly in the start folder
    /// Extra demand on every folder's status (read without following links); none accepts any
    /// real folder.
    std::function<bool(const struct stat &status)> acceptsFolder;
    QString unsafeFolder;    ///< a folder that is not a real one, not accepted, or too deep
    QString tooManyEntries;  ///< the entry count passed its limit
    QString unreadableEntry; ///< an entry whose status cannot be read
    /// Reads one entry that is not a folder (a file, a link, anything else) with at most
    /// `remainingBytes` left of the budget, or throws. Must not return more than that.
    std::function<QByteArray(const QString &path, const struct stat &status, std::int64_t remainingBytes)>
        readFile;

    struct StreamedDigest
    {
        QString hexDigest;
        std::int64_t byteCount = 0; ///< bytes read, at most the remaining budget
    };
    /// Used instead of `readFile` when set: digests one entry that is not a folder without holding
    /// it in memory, for packages whose files are too large to read whole.
    std::function<StreamedDigest(const QString &path, const struct stat &status, std::int64_t remainingBytes)>
        digestFile;
};

/// The inventory of every file below `folder`, hidden ones included; folders get no entry.
/// Throws KIVError with the rules' messages, and the platform's error when a folder cannot be
/// listed.
Digests digests(const QString &folder, const Rules &rules);

} // namespace FileInventory
} // namespace kiv
