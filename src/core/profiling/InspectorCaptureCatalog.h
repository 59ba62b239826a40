#pragma once

#include <map>
#include <mutex>
#include <vector>

#include <QString>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// One profile capture of a folder and whether Xdebug has finished writing it.
struct InspectorCaptureFile
{
    QString path;
    /// Path, device, inode, size and modification time when it was last examined.
    QString fingerprint;
    bool isComplete = false;

    bool operator==(const InspectorCaptureFile &) const = default;
};

/// The profile captures of a folder, newest first, with the completeness test run again only for
/// files that are new or changed since the last listing. Calls are serialised; any thread.
class InspectorCaptureCatalog
{
public:
    /// Throws the file system's error when a listed file cannot be examined, and
    /// CancellationError; then the remembered entries stay as they were.
    std::vector<InspectorCaptureFile> files(const QString &folder, const CancellationToken &cancel = {});

private:
    std::mutex m_mutex;
    std::map<QString, InspectorCaptureFile> m_cached;
};

} // namespace kiv
