#include "core/services/ServiceDataSafety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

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

/// The pid of a process with an open file under `dataFolder`, other than this process.
std::optional<qint64> processUsing(const QString &dataFolder)
{
    const QString prefix = dataFolder + QLatin1Char('/');
    QStringList processes;
    try {
        processes = folderEntryNames(QStringLiteral("/proc"));
    } catch (const std::exception &) {
        throw KIVError(unverifiable);
    }
    const QString own = QString::number(::getpid());
    for (const QString &process : processes) {
        bool isNumber = false;
        const qint64 pid = process.toLongLong(&isNumber);
        if (!isNumber || process == own) {
            continue;
        }
        QStringList descriptors;
        try {
            descriptors = folderEntryNames(QStringLiteral("/proc/") + process + QStringLiteral("/fd"));
        } catch (const std::exception &) {
            // Gone meanwhile, or another user's process: such a process cannot open our 0700 folder.
            continue;
        }
        for (const QString &descriptor : descriptors) {
            const QString target =
                QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(process, descriptor));
            if (target == dataFolder || target.startsWith(prefix)) {
                return pid;
            }
        }
    }
    return std::nullopt;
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
    const std::optional<QString> data = validateManagedDirectories(instanceFolder);
    if (!data) {
        co_return;
    }
    // A named lambda: g++ 12 mishandles a lambda temporary inside a co_await expression.
    auto scanning = [data = *data] { return processUsing(data); };
    const std::optional<qint64> user = co_await runInBackground(std::move(scanning));
    cancel.throwIfCancelled();
    if (user) {
        throw KIVError(
            QStringLiteral("Another process (PID %1) is using this service’s data directory, possibly "
                           "on a different port. KIV left that process and its data untouched. Stop "
                           "it in the app that started it, then try again.")
                .arg(*user));
    }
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

} // namespace kiv::ServiceDataSafety
