#include "platform/servicemanagement/RootOnlyPath.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

namespace kiv::RootOnlyPath {

namespace {

std::optional<struct stat> linkStatus(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

bool othersMayWrite(const struct stat &status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/// The folder above `path`; "/" stays "/".
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

std::optional<QString> resolved(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) {
        return std::nullopt;
    }
    return canonical;
}

std::optional<QString> replaceablePlace(const QString &path)
{
    const std::optional<QString> file = resolved(path);
    if (!file) {
        return path;
    }
    const std::optional<struct stat> fileStatus = linkStatus(*file);
    if (!fileStatus || !S_ISREG(fileStatus->st_mode) || fileStatus->st_uid != 0 ||
        othersMayWrite(*fileStatus)) {
        return *file;
    }
    QString entry = *file;
    uid_t entryOwner = fileStatus->st_uid;
    while (entry != QLatin1String("/")) {
        const QString folder = parentOf(entry);
        const std::optional<struct stat> status = linkStatus(folder);
        if (!status || !S_ISDIR(status->st_mode) || status->st_uid != 0) {
            return folder;
        }
        const bool stickyKeepsEntry = (status->st_mode & S_ISVTX) != 0 && entryOwner == 0;
        if (othersMayWrite(*status) && !stickyKeepsEntry) {
            return folder;
        }
        entry = folder;
        entryOwner = status->st_uid;
    }
    return std::nullopt;
}

} // namespace kiv::RootOnlyPath
