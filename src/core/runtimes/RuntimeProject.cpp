#include "core/runtimes/RuntimeProject.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/SystemError.h"

namespace kiv::RuntimeProject {

QByteArray read(const QString &path, std::int64_t limit)
{
    return BoundedFile::read(path, limit);
}

void writeIfChanged(const QByteArray &bytes, const QString &path, mode_t permissions)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info
    {};
    if (lstat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode)) {
        bool same = false;
        try {
            same = read(path, std::max<std::int64_t>(bytes.size(), 1)) == bytes;
        } catch (const std::exception &) {
            // Longer or unreadable content is simply different content: it is replaced below.
        }
        if (same) {
            if ((info.st_mode & 07777) != permissions && chmod(encoded.constData(), permissions) != 0) {
                throwSystemError(errno, path);
            }
            return;
        }
    }
    FileCommit::writeAtomically(path, bytes, permissions);
}

std::vector<RuntimeInstallation> orderedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family)
{
    std::vector<RuntimeInstallation> ordered;
    std::copy_if(installations.begin(), installations.end(), std::back_inserter(ordered),
                 [family](const RuntimeInstallation &installation) { return installation.family == family; });
    std::stable_sort(ordered.begin(), ordered.end(),
                     [family](const RuntimeInstallation &first, const RuntimeInstallation &second) {
                         if (const auto order = compareVersions(family, first.version, second.version);
                             order != 0) {
                             return order > 0;
                         }
                         if (first.isManaged() != second.isManaged()) {
                             return first.isManaged();
                         }
                         if (first.source != second.source) {
                             return first.source < second.source;
                         }
                         return first.executablePath < second.executablePath;
                     });
    return ordered;
}

std::optional<RuntimeInstallation> fallbackInstallation(const std::vector<RuntimeInstallation> &installations,
                                                        RuntimeFamily family)
{
    for (RuntimeInstallation &installation : orderedInstallations(installations, family)) {
        if (!installation.isPrerelease()) {
            return std::move(installation);
        }
    }
    return std::nullopt;
}

} // namespace kiv::RuntimeProject
