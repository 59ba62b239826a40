#pragma once

#include <QStringList>

#include "core/packages/trust/PackageSource.h"

namespace kiv {

/// The check the front program asks for before it runs a managed Bun: `arguments` are the data
/// root, the Bun executable as the inventory lists it and the version it gives. Returns 0 when
/// the installation matches its receipt, signed by the key the data root trusts (`build`, unless
/// the app recorded another host there: TrustedPackageOrigin), and that version;
/// otherwise throws the check's error (KIVError "Bun's installed files differ from the signed
/// receipt. Nothing was executed." and its siblings).
int checkManagedBun(const QStringList &arguments, const PackageSource &build);

} // namespace kiv
