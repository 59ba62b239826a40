#include "core/services/instances/ServiceInstanceFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/OwnedCommandChildren.h"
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

/// Whether the process works on `folder`: its working directory lies inside, or one of its
/// arguments names it (an initialiser is told its data folder).
bool worksOn(std::int32_t pid, const QString &folder)
{
    const QString directory = QFileInfo(u"/proc/%1/cwd"_s.arg(pid)).symLinkTarget();
    if (directory == folder || directory.startsWith(folder + u'/')) {
        return true;
    }
    QFile commandLine(u"/proc/%1/cmdline"_s.arg(pid));
    if (!commandLine.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray arguments = commandLine.read(256 * 1024);
    return arguments.contains(QFile::encodeName(folder));
}

/// Ends what still works on the staging folders: an initialiser that KIV started before it was
/// killed carries on without it. Nobody else works in KIV's private instance folder.
void endWorkOn(const QStringList &folders)
{
    std::vector<OwnedCommandChildren::Identity> ending;
    try {
        for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
            if (entry.identity.pid == ::getpid() || entry.isZombie()) {
                continue;
            }
            if (std::any_of(folders.begin(), folders.end(),
                            [&](const QString &folder) { return worksOn(entry.identity.pid, folder); })) {
                ending.push_back(entry.identity);
            }
        }
    } catch (const std::exception &) {
        return; // an unreadable process table: the folders are tried again at the next start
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
}

} // namespace

void removeDataStagings(const QString &instanceFolder)
{
    QStringList names;
    try {
        names = folderEntryNames(instanceFolder);
    } catch (const std::exception &) {
        return;
    }
    QStringList stagings;
    for (const QString &name : names) {
        if (name.startsWith(stagingPrefix)) {
            stagings << instanceFolder + u'/' + name;
        }
    }
    if (stagings.isEmpty()) {
        return;
    }
    endWorkOn(stagings);
    for (const QString &staging : stagings) {
        // A link is removed itself, never what it points to.
        QDir(staging).removeRecursively();
        QFile::remove(staging);
    }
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
