#include "core/foundation/CrashLeftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/foundation/AsciiText.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVPaths.h"

namespace kiv::CrashLeftovers {

namespace {

const QString downloadPrefix = QStringLiteral(".download-");
/// Hidden, so it is never a project's name in the same working folder.
const QString copyRecordName = QStringLiteral(".staged-copy");
constexpr qint64 copyRecordLimit = 4096;

std::optional<struct stat> entryStatus(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

bool isOlder(const struct stat &status, const QDateTime &before)
{
    const qint64 changed = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    return QDateTime::fromMSecsSinceEpoch(changed, Qt::UTC) < before;
}

/// `path` and every folder between the data root and it are real folders, not links.
bool isRealFolderBelow(const DataRoot &root, const QString &path)
{
    QString walked = root.path();
    for (const QString &component : root.componentsOf(path)) {
        walked += u'/' + component;
        const std::optional<struct stat> status = entryStatus(walked);
        if (!status || !S_ISDIR(status->st_mode)) {
            return false;
        }
    }
    return true;
}

QStringList namesIn(const QString &folder)
{
    try {
        return folderEntryNames(folder);
    } catch (const std::exception &) {
        return {};
    }
}

/// Removes the folder at `path` when it is a real folder last changed before `before`.
void removeStagingFolder(const QString &path, const QDateTime &before)
{
    const std::optional<struct stat> status = entryStatus(path);
    if (status && S_ISDIR(status->st_mode) && isOlder(*status, before)) {
        // The links inside go themselves, never what they point at, and a mount inside stays.
        (void)removeFolderTreeOnItsMount(path);
    }
}

bool isOwnFolder(const std::optional<struct stat> &status)
{
    return status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid();
}

/// The copy the working folder `working` records, when the record is KIV's: a regular file of
/// KIV's user, read without following a link, naming an absolute, clean path of a copy's name.
std::optional<QString> recordedCopy(const QString &working)
{
    const int file = ::open(QFile::encodeName(working + u'/' + copyRecordName).constData(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    struct stat status = {};
    QByteArray bytes(copyRecordLimit, '\0');
    ssize_t read = -1;
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        status.st_size < copyRecordLimit) {
        read = ::read(file, bytes.data(), bytes.size());
    }
    ::close(file);
    const qsizetype length = read;
    if (length <= 1 || bytes.at(length - 1) != '\n') {
        return std::nullopt;
    }
    const QString copy = QFile::decodeName(bytes.left(length - 1));
    if (!QDir::isAbsolutePath(copy) || QDir::cleanPath(copy) != copy ||
        !isStagingName(copy.section(u'/', -1), creationCopyPrefix)) {
        return std::nullopt;
    }
    return copy;
}

void removeStagingFolders(const QString &folder, const QStringList &prefixes, const QDateTime &before)
{
    for (const QString &name : namesIn(folder)) {
        const bool named = std::any_of(prefixes.begin(), prefixes.end(), [&name](const QString &prefix) {
            return isStagingName(name, prefix);
        });
        if (named) {
            removeStagingFolder(folder + u'/' + name, before);
        }
    }
}

void removeTemporaryFiles(const QString &folder, const QDateTime &before)
{
    for (const QString &name : namesIn(folder)) {
        if (!isTemporaryName(name)) {
            continue;
        }
        const QString path = folder + u'/' + name;
        const std::optional<struct stat> status = entryStatus(path);
        if (status && S_ISREG(status->st_mode) && isOlder(*status, before)) {
            ::unlink(QFile::encodeName(path).constData());
        }
    }
}

/// The real, visible subfolders of `folder` (which must be real itself).
QStringList subfolders(const DataRoot &root, const QString &folder)
{
    QStringList folders;
    if (!isRealFolderBelow(root, folder)) {
        return folders;
    }
    for (const QString &name : namesIn(folder)) {
        const std::optional<struct stat> status =
            name.startsWith(u'.') ? std::nullopt : entryStatus(folder + u'/' + name);
        if (status && S_ISDIR(status->st_mode)) {
            folders << folder + u'/' + name;
        }
    }
    return folders;
}

/// The real subfolders of `folder` named by an upper-case UUID, as the records' folders are.
QStringList recordFolders(const DataRoot &root, const QString &folder)
{
    QStringList folders = subfolders(root, folder);
    folders.removeIf([](const QString &path) {
        const QString name = path.section(u'/', -1);
        const QUuid id = QUuid::fromString(name);
        return id.isNull() || id.toString(QUuid::WithoutBraces).toUpper() != name;
    });
    return folders;
}

/// A UUID's text, 8-4-4-4-12 hex digits of one case.
bool isUuidText(QStringView text, bool upperCase)
{
    if (text.size() != 36) {
        return false;
    }
    const char16_t letterA = upperCase ? u'A' : u'a';
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text[at];
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (c != u'-') {
                return false;
            }
        } else if (!(isAsciiDigit(c) || (c.unicode() >= letterA && c.unicode() <= letterA + 5))) {
            return false;
        }
    }
    return true;
}

} // namespace

void recordCreationCopy(const QString &workingFolder, const QString &copy)
{
    FileCommit::writeAtomically(workingFolder + u'/' + copyRecordName, QFile::encodeName(copy) + '\n', 0600);
}

void dropCreationCopyRecord(const QString &workingFolder) noexcept
{
    ::unlink(QFile::encodeName(workingFolder + u'/' + copyRecordName).constData());
}

QString creationFolder(const DataRoot &root, const QString &chosen)
{
    return chosen.isEmpty() ? KIVPaths::ensureDirectory(root.file(QStringLiteral("cache"))) : chosen;
}

QString creationTemporaryFolder(const DataRoot &root, const QString &workingName)
{
    return root.file(QStringLiteral("cache/phpmyadmin/")) + workingName.mid(creationPrefix.size());
}

// Both read by hand: every launch sweeps, and a pattern's compiled code would stay resident for it.
bool isStagingName(const QString &name, const QString &prefix)
{
    return name.startsWith(prefix) && isUuidText(QStringView(name).mid(prefix.size()), true);
}

bool isTemporaryName(const QString &name)
{
    // ".<name>.<uuid>.tmp", the name not empty and on one line.
    constexpr qsizetype suffix = 1 + 36 + 4;
    if (name.size() < 2 + suffix || !name.startsWith(u'.') || !name.endsWith(QLatin1String(".tmp"))) {
        return false;
    }
    const QStringView text(name);
    const qsizetype dot = name.size() - suffix;
    return text[dot] == u'.' && isUuidText(text.mid(dot + 1, 36), false) &&
           !text.mid(1, dot - 1).contains(u'\n');
}

void sweep(const DataRoot &root, const QDateTime &before)
{
    // Before the working folders go: each one left tells which site folder was never put in
    // place, and which copy beside a user's folder was never renamed into place.
    const QString cache = root.file(QStringLiteral("cache"));
    if (isRealFolderBelow(root, cache)) {
        for (const QString &name : namesIn(cache)) {
            const std::optional<struct stat> working =
                isStagingName(name, creationPrefix) ? entryStatus(cache + u'/' + name) : std::nullopt;
            if (!working || !S_ISDIR(working->st_mode) || !isOlder(*working, before)) {
                continue;
            }
            const QString temporary = creationTemporaryFolder(root, name);
            if (isRealFolderBelow(root, temporary) && isOwnFolder(entryStatus(temporary))) {
                removeStagingFolder(temporary, before);
            }
            // Outside the data root: only that exact path, only a real folder of KIV's user.
            if (const std::optional<QString> copy = recordedCopy(cache + u'/' + name);
                copy && isOwnFolder(entryStatus(*copy))) {
                (void)removeFolderTreeOnItsMount(*copy);
            }
        }
    }
    struct Staging
    {
        QString folder;
        QStringList prefixes;
    };
    std::vector<Staging> staging{
        {root.phpPackageCache(), {downloadPrefix, QStringLiteral(".local-")}},
        {root.runtimeFamily(QStringLiteral("php")), {downloadPrefix}},
        {root.runtimeFamily(QStringLiteral("bun")), {downloadPrefix}},
        {root.runtimeFamily(QStringLiteral("node")), {downloadPrefix}},
        {root.file(QStringLiteral("cache")), {creationPrefix}},
        {root.file(QStringLiteral("certificates")), {QStringLiteral(".authority-")}},
    };
    for (const QString &kind : subfolders(root, root.serviceRuntimes())) {
        staging.push_back({kind, {downloadPrefix}});
    }
    for (const Staging &place : staging) {
        if (isRealFolderBelow(root, place.folder)) {
            removeStagingFolders(place.folder, place.prefixes, before);
        }
    }

    const std::optional<struct stat> rootStatus = entryStatus(root.path());
    if (!rootStatus || !S_ISDIR(rootStatus->st_mode)) {
        return;
    }
    QStringList temporaries{root.path()};
    for (const QString &folder :
         {root.file(QStringLiteral("cache")), root.routing(), root.terminal(), root.certificateAuthority()}) {
        if (isRealFolderBelow(root, folder)) {
            temporaries << folder;
        }
    }
    temporaries << subfolders(root, root.services());
    temporaries << recordFolders(root, root.file(QStringLiteral("sites")));
    temporaries << recordFolders(root, root.file(QStringLiteral("projects")));
    for (const QString &folder : temporaries) {
        removeTemporaryFiles(folder, before);
    }
}

} // namespace kiv::CrashLeftovers
