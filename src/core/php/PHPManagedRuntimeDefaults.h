#pragma once

#include <cstdint>
#include <vector>

#include <QString>

namespace kiv {

/// Defaults that only KIV's own PHP packages need: their Imagick is built without OpenMP, so
/// PHP need not wait for OpenMP threads when a process ends. No state.
namespace PHPManagedRuntimeDefaults {

/// The block put at the very start of such a runtime's profile php.ini.
inline const QString block =
    QStringLiteral("; BEGIN Marlo OpenMP-free Imagick default\n"
                   "; This KIV build has no OpenMP threads to wait for at process exit.\n"
                   "imagick.shutdown_sleep_count = 0\n"
                   "; END Marlo OpenMP-free Imagick default\n\n");
/// The block's first line, looked for anywhere in the file.
inline const QString marker = QStringLiteral("; BEGIN Marlo OpenMP-free Imagick default");

/// Which files a decision was made for: device, inode, size, modification and status-change
/// times (seconds, nanoseconds) of the executable and then of the kit receipt, links not followed.
/// Replacing or touching either file gives another identity.
struct Identity
{
    std::vector<std::int64_t> values;

    /// Throws KIVError "The managed PHP runtime changed." unless both are regular files owned by
    /// the current user.
    static Identity of(const QString &executable, const QString &receipt);

    friend bool operator==(const Identity &, const Identity &) = default;
};

/// True when Imagick's feature list has at least one word and none mentions OpenMP.
bool supports(const QString &features);

/// `text` with the block added at its start (`hasBlock`, unless the marker is already anywhere)
/// or removed from its very start (not `hasBlock`); anything else stays as it is.
QString applied(const QString &text, bool hasBlock);

} // namespace PHPManagedRuntimeDefaults
} // namespace kiv
