#include "core/services/engines/ServicePackageExecutionIdentity.h"

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/packages/services/ServicePackageFiles.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

void record(ServicePackageExecutionIdentity::Fingerprint &fingerprint, const QString &path,
            const CancellationToken &cancel)
{
    cancel.throwIfCancelled();
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || S_ISLNK(status.st_mode)) {
        throw KIVError(u"A service package file is missing or was replaced with a symbolic link."_s);
    }
    fingerprint[standardizedPath(path)] = {
        .device = static_cast<std::int32_t>(status.st_dev),
        .inode = static_cast<std::uint64_t>(status.st_ino),
        .mode = static_cast<std::uint16_t>(status.st_mode),
        .links = static_cast<std::uint16_t>(status.st_nlink),
        .size = static_cast<std::int64_t>(status.st_size),
        .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
        .changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
        .changedNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
    };
}

} // namespace

ServicePackageExecutionIdentity::ServicePackageExecutionIdentity(
    PrebuiltServiceDownload::InstalledRuntime runtime, QString root)
    : m_runtime(std::move(runtime))
    , m_root(std::move(root))
    , m_fingerprint(snapshot(m_runtime, m_root))
{}

ServicePackageExecutionIdentity::Fingerprint
ServicePackageExecutionIdentity::snapshot(const PrebuiltServiceDownload::InstalledRuntime &runtime,
                                          const QString &root, const CancellationToken &cancel)
{
    ServicePackageFiles::requireDirectory(runtime.root, root);
    Fingerprint fingerprint;
    record(fingerprint, runtime.root, cancel);
    record(fingerprint, parentPath(runtime.root) + u"/signed-receipt.json"_s, cancel);
    QDirIterator entries(runtime.root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    std::size_t count = 0;
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (++count > largestPackage) {
            throw KIVError(u"The service package contains too many files."_s);
        }
        record(fingerprint, path, cancel);
    }
    return fingerprint;
}

void ServicePackageExecutionIdentity::requireUnchanged(const QString &changed) const
{
    if (snapshot(m_runtime, m_root) != m_fingerprint) {
        throw KIVError(changed);
    }
}

} // namespace kiv
