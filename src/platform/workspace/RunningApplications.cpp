#include "platform/workspace/RunningApplications.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QByteArray>

namespace kiv::RunningApplications {

namespace {

bool isProcessDirectoryName(const char *name)
{
    if (*name == '\0') {
        return false;
    }
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

QByteArray executableName(const QByteArray &processDirectory)
{
    char target[4096];
    const ssize_t length = readlink((processDirectory + "/exe").constData(), target, sizeof target);
    if (length <= 0) {
        return {};
    }
    QByteArray path(target, length);
    // A program replaced on disk while it runs is still the same application.
    static const QByteArray deletedSuffix = " (deleted)";
    if (path.endsWith(deletedSuffix)) {
        path.chop(deletedSuffix.size());
    }
    return path.mid(path.lastIndexOf('/') + 1);
}

} // namespace

bool isRunning(const QString &executableName_)
{
    const QByteArray wanted = executableName_.toLocal8Bit();
    if (wanted.isEmpty() || wanted.contains('/')) {
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return false;
    }
    const uid_t user = getuid();
    while (const dirent *entry = readdir(proc.get())) {
        if (!isProcessDirectoryName(entry->d_name)) {
            continue;
        }
        const QByteArray directory = QByteArray("/proc/") + entry->d_name;
        struct stat status = {};
        if (stat(directory.constData(), &status) != 0 || status.st_uid != user) {
            continue;
        }
        if (executableName(directory) == wanted) {
            return true;
        }
    }
    return false;
}

} // namespace kiv::RunningApplications
