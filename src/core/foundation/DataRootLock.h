#pragma once

#include <QString>

#include "core/foundation/FileDescriptor.h"

namespace kiv {

/// The app's hold on its data root, so that one app at a time manages it. The kernel lets go of
/// the lock when its file is closed, also when the process dies.
class DataRootLock
{
public:
    /// Takes the lock of the existing folder `root`. Throws KIVError when another app holds it, or
    /// with the system's reason when the lock file cannot be opened or locked.
    explicit DataRootLock(const QString &root);

    /// The lock file inside `root`.
    static QString path(const QString &root);

private:
    FileDescriptor m_file;
};

} // namespace kiv
