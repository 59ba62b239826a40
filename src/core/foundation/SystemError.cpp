#include "core/foundation/SystemError.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <QFile>

namespace kiv {

void throwSystemError(int error, const QString &subject)
{
    throw std::system_error(error, std::generic_category(), subject.toStdString());
}

namespace {

/// Whether the file system holding `path` (or the nearest folder of it that exists) has no room
/// left for a page of data.
bool hasNoRoom(std::filesystem::path path)
{
    constexpr unsigned long long somePage = 4096;
    while (!path.empty()) {
        struct statvfs disk = {};
        if (::statvfs(path.c_str(), &disk) == 0) {
            return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < somePage;
        }
        if (!path.has_parent_path() || path.parent_path() == path) {
            break;
        }
        path = path.parent_path();
    }
    return false;
}

} // namespace

std::optional<QString> installDiskFailure(const std::exception &error, const QString &name)
{
    const auto *failure = dynamic_cast<const std::system_error *>(&error);
    if (failure == nullptr || failure->code().category() != std::generic_category()) {
        return std::nullopt;
    }
    QString cause;
    switch (failure->code().value()) {
    case ENOSPC:
        cause = QStringLiteral("the disk is full");
        break;
    case EDQUOT:
        cause = QStringLiteral("the disk quota is used up");
        break;
    case EROFS:
        cause = QStringLiteral("the disk is read-only");
        break;
    case EIO:
        if (const auto *copy = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
            copy != nullptr && !copy->path2().empty() && hasNoRoom(copy->path2())) {
            cause = QStringLiteral("the disk is full");
        }
        break;
    default:
        break;
    }
    if (cause.isEmpty()) {
        return std::nullopt;
    }
    return QStringLiteral("KIV could not install %1: %2.").arg(name, cause);
}

} // namespace kiv
