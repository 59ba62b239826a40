#include "core/foundation/SystemError.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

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

std::filesystem::filesystem_error copyFailure(const std::filesystem::filesystem_error &copy)
{
    if (copy.code().value() != EIO || copy.path2().empty() || !hasNoRoom(copy.path2())) {
        return copy;
    }
    return std::filesystem::filesystem_error("cannot copy", copy.path1(), copy.path2(),
                                             std::make_error_code(std::errc::no_space_on_device));
}

std::optional<QString> diskFailureCause(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral("the disk is full");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    default:
        return std::nullopt;
    }
}

std::optional<QString> reportedDiskFailureCause(QStringView report)
{
    // The C library's English texts, which Go also prints (in lower case) whatever the locale.
    const std::pair<int, QLatin1StringView> texts[] = {
        {ENOSPC, QLatin1StringView("no space left on device")},
        {EDQUOT, QLatin1StringView("disk quota exceeded")},
        {EROFS, QLatin1StringView("read-only file system")},
    };
    for (const auto &[error, text] : texts) {
        if (report.contains(text, Qt::CaseInsensitive)) {
            return diskFailureCause(error);
        }
    }
    return std::nullopt;
}

std::optional<QString> installDiskFailure(const std::exception &error, const QString &name)
{
    const auto *failure = dynamic_cast<const std::system_error *>(&error);
    if (failure == nullptr || failure->code().category() != std::generic_category()) {
        return std::nullopt;
    }
    std::optional<QString> cause = diskFailureCause(failure->code().value());
    if (const auto *copy = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
        failure->code().value() == EIO && copy != nullptr && !copy->path2().empty() &&
        hasNoRoom(copy->path2())) {
        cause = diskFailureCause(ENOSPC);
    }
    if (!cause) {
        return std::nullopt;
    }
    return QStringLiteral("KIV could not install %1: %2.").arg(name, *cause);
}

} // namespace kiv
