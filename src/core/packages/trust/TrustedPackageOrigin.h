#pragma once

#include "core/packages/trust/PackageSource.h"

namespace kiv {

class DataRoot;

/// The package host both programs trust for one data root. The app may be started with another
/// host than the build's (a developer's own, `--package-origin-config`); it records that host and
/// its key in the data root, and the command line, which checks installed packages and catalogues
/// without the app, trusts exactly what is recorded there.
namespace TrustedPackageOrigin {

/// Records `source` as the data root's package host (0600, replaced whole). Called by the app
/// while it holds the data root's lock. Throws the platform's error.
void record(const DataRoot &root, const PackageSource &source);

/// Removes the record, so the build's host is trusted again. A missing record is no error.
void forget(const DataRoot &root);

/// The recorded host, or `build` when nothing is recorded. A record is believed only when it is
/// a regular file of this user that no other user can change, since whoever writes it chooses the
/// key every package is checked with. Throws KIVError naming the file when a record exists but
/// cannot be believed or is out of shape.
PackageSource trusted(const DataRoot &root, const PackageSource &build);

} // namespace TrustedPackageOrigin
} // namespace kiv
