#include "core/services/instances/ServiceDataSafety.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>
#include <limits.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThreadPool>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/SystemError.h"
#include "core/software/ServiceKind.h"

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
    struct stat status = {};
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
    struct stat status = {};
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

// What follows is what Linux shows every user, whoever runs the server: another user's server
// hides its working folder and descriptors, but not its record in the folder, its file locks or
// the sockets it listens on.

/// The live PostgreSQL server that `postmaster.pid` in the folder names: its first line is the
/// server's process number and its third the server's start time, which must match the process
/// (a file left by a server that crashed may name a number that was given out again since).
std::optional<std::int32_t> postmasterUsing(const QString &watched)
{
    const QString path = watched + QStringLiteral("/postmaster.pid");
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw KIVError(unverifiable);
    }
    QByteArray text;
    try {
        text = BoundedFile::read(path, 4'096);
    } catch (const std::exception &) {
        throw KIVError(unverifiable);
    }
    const QList<QByteArray> lines = text.split('\n');
    bool isNumber = false;
    const std::int32_t pid = lines.value(0).trimmed().toInt(&isNumber);
    bool isTime = false;
    const qint64 started = lines.value(2).trimmed().toLongLong(&isTime);
    if (!isNumber || !isTime || pid < 1 || pid == ::getpid()) {
        return std::nullopt;
    }
    const std::optional<OwnedCommandChildren::ProcessEntry> entry = OwnedCommandChildren::processEntry(pid);
    if (!entry || entry->isZombie() || !serverNames().contains(commandName(pid))) {
        return std::nullopt;
    }
    // The server writes the time it read when it began, a moment after the process was made.
    constexpr qint64 startSlack = 5;
    if (std::abs(entry->identity.seconds - started) > startSlack) {
        return std::nullopt;
    }
    return pid;
}

struct FileLock
{
    std::int32_t pid = 0; ///< -1 for a lock owned by an open file rather than a process
    unsigned int major = 0;
    unsigned int minor = 0;
    std::uint64_t inode = 0;
};

/// The kernel's table of file locks (`/proc/locks`), every user's; empty when it cannot be read.
std::vector<FileLock> fileLocks()
{
    std::vector<FileLock> locks;
    QFile table(QStringLiteral("/proc/locks"));
    if (!table.open(QIODevice::ReadOnly)) {
        return locks;
    }
    // "1: POSIX  ADVISORY  WRITE 1234 fd:01:393224 0 EOF"; a waiter's line has "->" after the number.
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        QList<QByteArray> fields = line.simplified().split(' ');
        fields.removeAll("->");
        if (fields.size() < 6) {
            continue;
        }
        const QList<QByteArray> file = fields.at(5).split(':');
        bool ok[4] = {};
        FileLock lock{.pid = fields.at(4).toInt(&ok[0]),
                      .major = file.value(0).toUInt(&ok[1], 16),
                      .minor = file.value(1).toUInt(&ok[2], 16),
                      .inode = file.value(2).toULongLong(&ok[3])};
        if (file.size() == 3 && ok[0] && ok[1] && ok[2] && ok[3]) {
            locks.push_back(lock);
        }
    }
    return locks;
}

/// The process that holds a lock on a file inside the folder (InnoDB and Aria lock their files
/// for as long as the server runs); -1 when the lock belongs to no one process.
std::optional<std::int32_t> lockHolderInside(const QString &watched, dev_t device,
                                             const std::vector<FileLock> &locks,
                                             const std::function<void()> &requireTime)
{
    std::map<std::uint64_t, std::int32_t> locked;
    for (const FileLock &lock : locks) {
        if (lock.major == ::major(device) && lock.minor == ::minor(device) && lock.pid != ::getpid()) {
            locked.emplace(lock.inode, lock.pid);
        }
    }
    if (locked.empty()) {
        return std::nullopt;
    }
    QDirIterator entries(watched, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        requireTime();
        struct stat status = {};
        if (::lstat(QFile::encodeName(entries.next()).constData(), &status) != 0 || status.st_dev != device) {
            continue;
        }
        if (const auto found = locked.find(status.st_ino); found != locked.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

/// Whether a program listens on a socket file inside the folder, as the kernel's table of local
/// sockets (`/proc/net/unix`) shows them.
bool isListenedOnInside(const std::function<bool(const QByteArray &)> &isInside)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    constexpr uint acceptsConnections = 0x10000;
    // "Num RefCount Protocol Flags Type St Inode Path", the path last and only for a named socket.
    table.readLine();
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        bool ok = false;
        const uint flags = columns.value(3).toUInt(&ok, 16);
        if (columns.size() >= 8 && ok && (flags & acceptsConnections) != 0) {
            // The path is everything after the inode; it may hold spaces.
            const qsizetype start = line.indexOf(" /");
            if (start >= 0 && isInside(line.mid(start + 1).chopped(line.endsWith('\n') ? 1 : 0))) {
                return true;
            }
        }
    }
    return false;
}

/// Refuses while a process other than ours has its working folder or an open file inside the
/// folder. Only processes that can reach it are opened: our user's, and database servers whoever
/// runs them.
void inspectProcesses(const std::function<bool(const QByteArray &)> &isInside,
                      const std::function<void()> &requireTime)
{
    const std::vector<OwnedCommandChildren::ProcessEntry> table = OwnedCommandChildren::processTable();
    const uid_t ownUser = ::geteuid();
    const pid_t ownProcess = ::getpid();
    for (const OwnedCommandChildren::ProcessEntry &entry : table) {
        requireTime();
        const std::int32_t pid = entry.identity.pid;
        if (pid < 1 || pid == ownProcess || entry.isZombie() || entry.isKernelThread()) {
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
}

void inspectUsage(const QString &folder, bool externalData, Scan scan, const CancellationToken &cancel)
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
    // The first read of the lock table in a while waits for the kernel (a grace period before it
    // may list the table), not for a processor: it runs beside the rest of the look.
    std::future<std::vector<FileLock>> locks;
    if (scan != Scan::serverMarksBeforeData) {
        locks = std::async(std::launch::async, fileLocks);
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

    if (scan == Scan::everything) {
        inspectProcesses(isInside, requireTime);
    }

    if (const std::optional<std::int32_t> server = postmasterUsing(watched)) {
        refuseInUse(*server);
    }
    if (locks.valid()) {
        if (const std::optional<std::int32_t> holder =
                lockHolderInside(watched, before->first, locks.get(), requireTime)) {
            if (*holder < 1) {
                throw KIVError(unverifiable);
            }
            refuseInUse(*holder);
        }
    }
    if (isListenedOnInside(isInside)) {
        throw KIVError(unverifiable);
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

void readLockTableAhead()
{
    QThreadPool::globalInstance()->start([] { fileLocks(); });
}

QCoro::Task<> requireNotInUse(QString instanceFolder, CancellationToken cancel, Scan scan)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto inspecting = [instanceFolder, cancel, scan] { inspectUsage(instanceFolder, false, scan, cancel); };
    co_await runInBackground(std::move(inspecting));
}

QCoro::Task<> requireExternalDataNotInUse(QString dataFolder, CancellationToken cancel)
{
    auto inspecting = [dataFolder, cancel] { inspectUsage(dataFolder, true, Scan::everything, cancel); };
    co_await runInBackground(std::move(inspecting));
}

void validateSnapshotSource(const QString &dataFolder)
{
    struct stat status = {};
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
        struct stat status = {};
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
    struct stat status = {};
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
