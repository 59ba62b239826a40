#include "core/services/instances/ServiceInstanceFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/CrashLeftovers.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/ProcessExamination.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServicePrivateFile.h"

namespace kiv::ServiceInstanceFolder {

using namespace Qt::StringLiterals;

QString directory(const DataRoot &root, const ServiceInstance &instance)
{
    return root.serviceFolder(instance.id);
}

QString configurationPath(const DataRoot &root, const ServiceInstance &instance)
{
    const bool toml = instance.kind == ServiceKind::meilisearch;
    return directory(root, instance) +
           (toml ? QStringLiteral("/service.toml") : QStringLiteral("/service.conf"));
}

QString secretPath(const DataRoot &root, const ServiceInstance &instance)
{
    return directory(root, instance) + QStringLiteral("/secret");
}

QByteArray defaultConfiguration(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        return "[mysqld]\nmax_connections=100\n";
    case ServiceKind::postgresql:
        return "# Managed connection and data paths are passed by KIV.\nmax_connections = 100\n"
               "shared_buffers = '128MB'\n";
    case ServiceKind::redis:
    case ServiceKind::valkey:
        return "# KIV keeps this instance on loopback.\nappendonly yes\nsave 60 1\n";
    case ServiceKind::meilisearch:
        return "env = \"development\"\nno_analytics = true\n";
    case ServiceKind::typesense:
        return "[server]\n# Additional Typesense server parameters.\n";
    case ServiceKind::mongodb:
    case ServiceKind::memcached:
    case ServiceKind::mailpit:
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        break;
    }
    return "# KIV manages connection settings for this service.\n# Data and logs are stored beside this "
           "file.\n";
}

QByteArray newSecret()
{
    QByteArray secret;
    for (int part = 0; part < 2; ++part) {
        secret += QUuid::createUuid().toByteArray(QUuid::WithoutBraces).replace('-', QByteArray()).toUpper();
    }
    return secret;
}

void createConfiguration(const DataRoot &root, const ServiceInstance &instance)
{
    const QString folder = directory(root, instance);
    ServiceDataSafety::validateManagedDirectories(folder);
    KIVPaths::ensureDirectory(folder);
    KIVPaths::ensureDirectory(folder + QStringLiteral("/data"));
    const QString secret = secretPath(root, instance);
    if (!entryExists(secret)) {
        ServicePrivateFile::write(
            secret, newSecret(),
            QStringLiteral(
                "This service’s secret was replaced by a link or another file. KIV left it untouched."),
            QStringLiteral("This service’s secret changed while it was being saved. Try again."));
    }
    const QString configuration = configurationPath(root, instance);
    if (!entryExists(configuration)) {
        FileCommit::writeAtomically(configuration, defaultConfiguration(instance.kind), 0600);
    }
}

namespace {

const QString stagingPrefix = QStringLiteral(".data-staging-");

} // namespace

QString createDataStaging(const QString &instanceFolder)
{
    const QString staging =
        instanceFolder + u'/' + stagingPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    KIVPaths::ensureDirectory(staging);
    return staging;
}

namespace {

/// A staging folder of KIV's own: named by `createDataStaging`, a real folder (not a link, not a
/// mount) and owned by one of `owners` (KIV's user, or the service account it was handed to).
bool isOwnStaging(const QString &path, const std::vector<uid_t> &owners)
{
    struct statx status = {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_UID, &status) != 0 ||
        !S_ISDIR(status.stx_mode) || !(status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        return false;
    }
    return std::find(owners.begin(), owners.end(), status.stx_uid) != owners.end();
}

[[noreturn]] void refuseHeld(std::int32_t pid)
{
    const QString name = ProcessExamination::commandName(pid);
    throw KIVError(u"Another process (PID %1%2) is using a folder that an unfinished first start of this "
                   u"service left behind. KIV left that process and the folder untouched. Stop it, then "
                   u"try again."_s.arg(pid)
                       .arg(name.isEmpty() ? QString() : u", "_s + name));
}

/// Ends the initialisers that KIV started on the staging folders before it was killed (they carry
/// on without it): only a process that runs one of the engine's programs, as one of KIV's users,
/// on one of those folders. Any other process holding one of them keeps the folders where they
/// are and refuses the start. False when the process table cannot be read. Each process is
/// looked at once, for all the folders together.
bool endWorkOn(const QStringList &folders, const ProcessExamination::Expected &initialisers)
{
    std::vector<OwnedCommandChildren::Identity> ending;
    ProcessExamination::Expected expected = initialisers;
    expected.folders = folders;
    try {
        for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
            const std::int32_t pid = entry.identity.pid;
            if (pid == ::getpid() || entry.isZombie() || entry.isKernelThread()) {
                continue;
            }
            if (ProcessExamination::matches(entry.identity, expected)) {
                ending.push_back(entry.identity);
            } else if (ProcessExamination::holdsFolder(pid, folders) && entry.identity.isAlive()) {
                refuseHeld(pid);
            }
        }
    } catch (const KIVError &) {
        throw;
    } catch (const std::exception &) {
        return false;
    }
    for (const OwnedCommandChildren::Identity &process : ending) {
        process.signalIfAlive(SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(ending.begin(), ending.end(),
                       [](const OwnedCommandChildren::Identity &process) { return process.isAlive(); })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

void removeDataStagings(const QString &instanceFolder, const ProcessExamination::Expected &initialisers)
{
    QStringList names;
    try {
        names = folderEntryNames(instanceFolder);
    } catch (const std::exception &) {
        return;
    }
    QStringList stagings;
    for (const QString &name : names) {
        const QString path = instanceFolder + u'/' + name;
        if (CrashLeftovers::isStagingName(name, stagingPrefix) && isOwnStaging(path, initialisers.users)) {
            stagings << path;
        }
    }
    if (stagings.isEmpty() || !endWorkOn(stagings, initialisers)) {
        return;
    }
    for (const QString &staging : stagings) {
        // Checked again right before: only KIV's own real folder goes, and the links inside it are
        // removed themselves, never what they point to; a mount inside it stays with its files.
        if (isOwnStaging(staging, initialisers.users)) {
            (void)removeFolderTreeOnItsMount(staging);
        }
    }
}

namespace {

/// Writes every file and folder below the folder open at `folder` (named `path`) to disk, then
/// the folder itself. Links are not followed; sockets and other special entries hold no data.
void flushTree(int folder, const QString &path)
{
    for (const QString &name : folderEntryNames(folder, path, -1, false)) {
        const QByteArray encoded = QFile::encodeName(name);
        const QString entryPath = path + u'/' + name;
        struct stat status = {};
        if (::fstatat(folder, encoded.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            throwSystemError(errno, entryPath);
        }
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            continue;
        }
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(status.st_mode) ? O_DIRECTORY : 0);
        const FileDescriptor entry(::openat(folder, encoded.constData(), flags));
        if (!entry.isOpen()) {
            throwSystemError(errno, entryPath);
        }
        if (S_ISDIR(status.st_mode)) {
            flushTree(entry.get(), entryPath);
        } else if (::fsync(entry.get()) != 0) {
            throwSystemError(errno, entryPath);
        }
    }
    if (::fsync(folder) != 0) {
        throwSystemError(errno, path);
    }
}

} // namespace

void flushToDisk(const QString &folder)
{
    const FileDescriptor opened(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!opened.isOpen()) {
        throwSystemError(errno, folder);
    }
    flushTree(opened.get(), folder);
}

void moveStagedData(const QString &staging, const QString &data)
{
    // rename() replaces an empty folder and refuses one with contents (ENOTEMPTY).
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(data).constData()) != 0) {
        throwSystemError(errno, data);
    }
    const QString parent = QFileInfo(data).absolutePath();
    const FileDescriptor folder(
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder.isOpen() || ::fsync(folder.get()) != 0) {
        throwSystemError(errno, parent);
    }
}

} // namespace kiv::ServiceInstanceFolder
