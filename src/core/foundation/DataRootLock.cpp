#include "core/foundation/DataRootLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include <QFile>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

QString reason(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

} // namespace

QString DataRootLock::path(const QString &root)
{
    return root + QStringLiteral("/.kiv-app.lock");
}

DataRootLock::DataRootLock(const QString &root)
{
    const QString file = path(root);
    // Not through a link: the lock must be the data root's own file.
    m_file = FileDescriptor(
        ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_file.isOpen()) {
        // A folder the user cannot write is not another app: say what really failed.
        throw KIVError(QStringLiteral("KIV could not open its lock file %1: %2.").arg(file, reason(errno)));
    }
    int locked = 0;
    do {
        locked = ::flock(m_file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        return;
    }
    if (errno == EWOULDBLOCK) {
        throw KIVError(
            QStringLiteral("KIV is already running for the data folder %1. Use that app, or quit it first.")
                .arg(root));
    }
    throw KIVError(QStringLiteral("KIV could not lock its data folder %1: %2.").arg(root, reason(errno)));
}

} // namespace kiv
