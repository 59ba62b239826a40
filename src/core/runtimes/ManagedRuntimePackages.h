#pragma once

#include <functional>

#include <QString>

#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// The one place where the runtime code meets the signed-package code: everything the runtime
/// manager needs of installed managed packages goes through here, so that the package code can
/// move without touching discovery or the manager.
namespace ManagedRuntimePackages {

/// What the signed receipt of a managed Bun proves about it.
struct VerifiedBun
{
    QString packageID;
    QString version;
};

/// Checks the managed Bun at `executable` under the data root `root` against its signed receipt
/// without running it; throws KIVError when it does not match. Thread-safe.
using BunCheck = std::function<VerifiedBun(const QString &executable, const QString &root)>;

/// Checks the managed Bun that the runtime inventory lists as `version` with `check`, and refuses
/// it when its receipt names another version: the inventory is then out of date. Throws KIVError.
void requireListedBun(const BunCheck &check, const QString &executable, const QString &root,
                      const QString &version);

/// The check against the Bun catalogue of `source`.
BunCheck bunCheck(const PackageSource &source);

} // namespace ManagedRuntimePackages
} // namespace kiv
