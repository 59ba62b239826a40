#include "core/services/ServiceDataSafety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SystemError.h"
#include "core/services/ServiceKind.h"

namespace kiv::ServiceDataSafety {

namespace {

const QString replacedFolder = QStringLiteral(
    "This service’s data folder was replaced by a link or another file. KIV left it untouched.");
const QString uninspectable =
    QStringLiteral("KIV could not inspect this service’s data folder. Its contents were left untouched.");
const QString unverifiable =
    QStringLiteral("KIV could not verify that this service’s data directory is unused. Its data was left "
                   "untouched; try again after the other database activity finishes.");

/// Refuses a link or a non-folder at `path`; true when a folder is there, false when nothing is.
bool checkFolder(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw KIVError(uninspectable);
    }
    if (!S_ISDIR(status.st_mode)) {
        throw KIVError(replacedFolder);
    }
    return true;
}

/// The identity of a folder seen without following a link; none when it is not a folder.
std::optional<std::pair<dev_t, ino_t>> folderIdentity(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return std::pair{status.st_dev, status.st_ino};
}

/// The target of a link under /proc, or none when it cannot be read.
std::optional<QByteArray> linkTarget(const std::string &path)
{
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(path.c_str(), buffer, PATH_MAX);
    if (length < 0) {
        return std::nullopt;
    }
    return QByteArray(buffer, static_cast<qsizetype>(length));
}

/// The short command name the kernel keeps for a process (at most 15 bytes).
QByteArray commandName(std::int32_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly)) {
        return {};
    }
    return comm.read(64).trimmed();
}

std::optional<uid_t> effectiveUser(std::int32_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            bool isNumber = false;
            const uint user = fields.size() >= 2 ? fields.at(1).toUInt(&isNumber) : 0;
            return isNumber ? std::optional<uid_t>(user) : std::nullopt;
        }
    }
    return std::nullopt;
}

/// The names database servers run under, as the kernel shortens them.
const std::set<QByteArray> &serverNames()
{
    static const std::set<QByteArray> names = [] {
        std::set<QByteArray> shortened;
        for (const ServiceKind kind : allServiceKinds()) {
            shortened.insert(executableName(kind).toUtf8().left(15));
        }
        return shortened;
    }();
    return names;
}

/// Whether the process seen in the table is still there and not on its way out. A server ends
/// short-lived processes all the time (one per connection); one caught after it let go of its
/// folders and files but before it became a zombie can no longer be examined, and holds nothing.
bool stillHoldsFiles(const OwnedCommandChildren::ProcessEntry &seen)
{
    const std::optional<OwnedCommandChildren::ProcessEntry> now =
        OwnedCommandChildren::processEntry(seen.identity.pid);
    return now && now->identity == seen.identity && !now->isZombie() && !now->isExiting();
}

[[noreturn]] void refuseInUse(std::int32_t pid)
{
    throw KIVError(QStringLiteral("Another process (PID %1) is using this service’s data directory, possibly "
                                  "on a different port. KIV left that process and its data untouched. Stop "
                                  "it in the app that started it, then try again.")
                       .arg(pid));
}

/// The most descriptors looked at in one process; a longer list cannot be seen whole.
constexpr int largestDescriptorList = 1'048'576;

void inspectUsage(const QString &folder, bool externalData, const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    QString watched;
    if (externalData) {
        watched = folderIdentity(folder) ? QFileInfo(folder).canonicalFilePath() : QString();
        if (watched.isEmpty()) {
            throw KIVError(unverifiable);
        }
    } else {
        const std::optional<QString> data = validateManagedDirectories(folder);
        if (!data) {
            return;
        }
        watched = *data;
    }
    const auto before = folderIdentity(watched);
    if (!before) {
        throw KIVError(unverifiable);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    const QByteArray exact = QFile::encodeName(watched);
    const QByteArray below = exact + '/';
    const auto isInside = [&](const QByteArray &path) { return path == exact || path.startsWith(below); };
    const auto requireTime = [&] {
        cancel.throwIfCancelled();
        if (std::chrono::steady_clock::now() > deadline) {
            throw KIVError(unverifiable);
        }
    };

    const std::vector<OwnedCommandChildren::ProcessEntry> table = OwnedCommandChildren::processTable();
    const uid_t ownUser = ::geteuid();
    const pid_t ownProcess = ::getpid();
    for (const OwnedCommandChildren::ProcessEntry &entry : table) {
        requireTime();
        const std::int32_t pid = entry.identity.pid;
        if (pid < 1 || pid == ownProcess || entry.isZombie()) {
            continue;
        }
        // Another user's program cannot reach our private folders, unless it is a database server
        // started with more rights; those are looked at whoever runs them.
        const bool server = serverNames().contains(commandName(pid));
        const std::optional<uid_t> user = effectiveUser(pid);
        const bool sameUser = user && *user == ownUser;
        if (!server && !sameUser) {
            continue;
        }
        const bool mustBeSeen = server && sameUser;
        const std::string proc = "/proc/" + std::to_string(pid);

        if (const std::optional<QByteArray> workingFolder = linkTarget(proc + "/cwd")) {
            if (isInside(*workingFolder) && entry.identity.isAlive()) {
                refuseInUse(pid);
            }
        } else if (mustBeSeen && stillHoldsFiles(entry)) {
            throw KIVError(unverifiable);
        }

        std::unique_ptr<DIR, int (*)(DIR *)> descriptors(::opendir((proc + "/fd").c_str()), ::closedir);
        if (!descriptors) {
            if (mustBeSeen && errno != ENOENT && stillHoldsFiles(entry)) {
                throw KIVError(unverifiable);
            }
            continue;
        }
        int seen = 0;
        while (const dirent *descriptor = ::readdir(descriptors.get())) {
            if (descriptor->d_name[0] == '.') {
                continue;
            }
            if (++seen > largestDescriptorList) {
                if (sameUser && entry.identity.isAlive()) {
                    throw KIVError(unverifiable);
                }
                break;
            }
            requireTime();
            const std::optional<QByteArray> path = linkTarget(proc + "/fd/" + descriptor->d_name);
            if (!path || !isInside(*path)) {
                continue;
            }
            // Confirmed once more: a process that ended meanwhile never causes a refusal.
            const auto now = OwnedCommandChildren::processEntry(pid);
            if (now && now->identity == entry.identity && !now->isZombie()) {
                refuseInUse(pid);
            }
        }
    }

    if (folderIdentity(watched) != before) {
        throw KIVError(unverifiable);
    }
    if (!externalData && validateManagedDirectories(folder) != std::optional<QString>(watched)) {
        throw KIVError(unverifiable);
    }
}

} // namespace

std::optional<QString> validateManagedDirectories(const QString &instanceFolder)
{
    const QString services = parentPath(instanceFolder);
    const QString data = instanceFolder + QStringLiteral("/data");
    checkFolder(services);
    checkFolder(instanceFolder);
    if (!checkFolder(data)) {
        return std::nullopt;
    }
    const QString resolved = QFileInfo(data).canonicalFilePath();
    if (resolved.isEmpty()) {
        throw KIVError(unverifiable);
    }
    return resolved;
}

QCoro::Task<> requireNotInUse(QString instanceFolder, CancellationToken cancel)
{
    // A named lambda: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto inspecting = [instanceFolder, cancel] { inspectUsage(instanceFolder, false, cancel); };
    co_await runInBackground(std::move(inspecting));
}

QCoro::Task<> requireExternalDataNotInUse(QString dataFolder, CancellationToken cancel)
{
    auto inspecting = [dataFolder, cancel] { inspectUsage(dataFolder, true, cancel); };
    co_await runInBackground(std::move(inspecting));
}

void validateSnapshotSource(const QString &dataFolder)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(dataFolder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw KIVError(QStringLiteral("This service's data directory is not a private regular directory."));
    }
    QDirIterator entries(dataFolder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throw KIVError(QStringLiteral("The service data could not be inspected before copying."));
        }
        if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
            throw KIVError(QStringLiteral(
                "This service uses linked or external data files. Use the database vendor's backup tools to "
                "copy them safely; KIV did not open or change those files."));
        }
    }
}

void copyTree(const QString &source, const QString &destination)
{
    if (::mkdir(QFile::encodeName(destination).constData(), 0700) != 0) {
        throwSystemError(errno, destination);
    }
    for (const QString &name : folderEntryNames(source)) {
        const QString from = source + QLatin1Char('/') + name;
        const QString to = destination + QLatin1Char('/') + name;
        struct stat status
        {};
        if (::lstat(QFile::encodeName(from).constData(), &status) != 0) {
            throwSystemError(errno, from);
        }
        if (S_ISDIR(status.st_mode)) {
            copyTree(from, to);
        } else if (S_ISREG(status.st_mode)) {
            if (!QFile::copy(from, to)) {
                throwSystemError(EIO, to);
            }
            ::chmod(QFile::encodeName(to).constData(), status.st_mode & 07777);
        } else {
            throw KIVError(QStringLiteral("The service data could not be inspected before copying."));
        }
    }
}

void copySnapshot(const QString &source, const QString &destination, const CopyStep &copy)
{
    validateSnapshotSource(source);
    struct stat status
    {};
    if (::lstat(QFile::encodeName(destination).constData(), &status) != 0) {
        throwSystemError(errno, destination);
    }
    const bool removed = S_ISDIR(status.st_mode) ? removeFolderTree(destination)
                                                 : ::unlink(QFile::encodeName(destination).constData()) == 0;
    if (!removed) {
        throwSystemError(errno ? errno : EIO, destination);
    }
    copy(source, destination);
    validateSnapshotSource(destination);
}

} // namespace kiv::ServiceDataSafety
