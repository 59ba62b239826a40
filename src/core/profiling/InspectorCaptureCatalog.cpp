#include "core/profiling/InspectorCaptureCatalog.h"

#include <sys/stat.h>

#include <QFile>

#include "core/foundation/SystemError.h"
#include "core/profiling/InspectorDebugger.h"
#include "core/profiling/InspectorProfiler.h"

namespace kiv {

std::vector<InspectorCaptureFile> InspectorCaptureCatalog::files(const QString &folder,
                                                                 const CancellationToken &cancel)
{
    const std::lock_guard lock(m_mutex);
    std::vector<InspectorCaptureFile> listed;
    std::map<QString, InspectorCaptureFile> cached;
    for (const QString &path : InspectorDebugger::profileFiles(folder)) {
        cancel.throwIfCancelled();
        struct stat status = {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        const double modified =
            static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
        const QString fingerprint = QStringLiteral("%1|%2|%3|%4|%5")
                                        .arg(path)
                                        .arg(static_cast<qulonglong>(status.st_dev))
                                        .arg(static_cast<qulonglong>(status.st_ino))
                                        .arg(static_cast<qlonglong>(status.st_size))
                                        .arg(modified, 0, 'f', 9);
        const auto known = m_cached.find(path);
        InspectorCaptureFile entry =
            known != m_cached.end() && known->second.fingerprint == fingerprint
                ? known->second
                : InspectorCaptureFile{path, fingerprint, InspectorProfiler::isCompletedXdebugCapture(path)};
        cached.insert_or_assign(path, entry);
        listed.push_back(std::move(entry));
    }
    m_cached = std::move(cached);
    return listed;
}

} // namespace kiv
