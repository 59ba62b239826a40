#include "core/packages/archives/ExtractedModes.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <QFile>

#include "core/foundation/SystemError.h"

namespace kiv::ExtractedModes {

void settle(const QString &folder, mode_t folderMode)
{
    namespace fs = std::filesystem;
    const auto settleEntry = [](const fs::path &path) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
        mode_t wanted = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) {
            wanted = (wanted | 0700) & 0755;
        } else if (S_ISREG(status.st_mode)) {
            wanted &= ~mode_t(022);
        }
        if (wanted != (status.st_mode & 07777) && chmod(path.c_str(), wanted) != 0) {
            throwSystemError(errno, QFile::decodeName(path.c_str()));
        }
    };
    const fs::path top(QFile::encodeName(folder).toStdString());
    if (chmod(top.c_str(), (folderMode | 0700) & 0755) != 0) {
        throwSystemError(errno, folder);
    }
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(top)) {
        settleEntry(entry.path());
    }
}

} // namespace kiv::ExtractedModes
