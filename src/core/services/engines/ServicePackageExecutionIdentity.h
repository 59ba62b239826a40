#pragma once

#include <cstdint>
#include <map>

#include <QString>

#include "core/foundation/CancellationToken.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"

namespace kiv {

/// The file-system identity of every file of an installed engine package at one moment. Code
/// that picks a package and later runs one of its programs takes a snapshot first and compares
/// a fresh one right before each run, so a file replaced, touched, added or removed in between
/// refuses the run.
class ServicePackageExecutionIdentity
{
public:
    struct FileState
    {
        std::int32_t device = 0;
        std::uint64_t inode = 0;
        std::uint16_t mode = 0;
        std::uint16_t links = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;

        friend bool operator==(const FileState &, const FileState &) = default;
    };
    using Fingerprint = std::map<QString, FileState>;

    /// The most entries a package folder may hold.
    static constexpr std::size_t largestPackage = 150'000;

    /// Takes the snapshot now. Throws like `snapshot`.
    ServicePackageExecutionIdentity(PrebuiltServiceDownload::InstalledRuntime runtime, QString root);

    /// The package folder (a real folder under `root`), the receipt beside it and every entry
    /// below it, none of them a symbolic link. Throws KIVError and CancellationError.
    static Fingerprint snapshot(const PrebuiltServiceDownload::InstalledRuntime &runtime, const QString &root,
                                const CancellationToken &cancel = {});

    const PrebuiltServiceDownload::InstalledRuntime &runtime() const { return m_runtime; }
    const Fingerprint &fingerprint() const { return m_fingerprint; }
    /// Refuses with `changed` unless a fresh snapshot equals the one taken at creation.
    void requireUnchanged(const QString &changed) const;

private:
    PrebuiltServiceDownload::InstalledRuntime m_runtime;
    QString m_root;
    Fingerprint m_fingerprint;
};

} // namespace kiv
