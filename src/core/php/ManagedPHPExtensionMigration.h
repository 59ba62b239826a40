#pragma once

#include <functional>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/php/ManagedPHPExtensionSupport.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Carries the kit extensions "intl" and "sodium" of a managed runtime's profile over to a newer
/// patch release of the same line: the new runtime's kit is prepared, the same modules are
/// imported from it, and those that were enabled are enabled. No state.
namespace ManagedPHPExtensionMigration {

/// One carried extension of the old profile.
struct Selection
{
    QString name;
    bool enabled = false;

    friend bool operator==(const Selection &, const Selection &) = default;
};

/// Prepares the new runtime's kit; awaited on the main thread.
using Preparation = std::function<QCoro::Task<ManagedPHPExtensionSupport::PreparedPHPExtensions>()>;

/// The kit extensions the old runtime's profile holds as imported modules, by name. Only reads.
/// Throws KIVError "PHP extensions can only be carried forward to a newer release in the same
/// release line." unless `to` is a newer release (a stable one never goes to a preview) of `from`'s
/// line, the refusals of `ownedDirectory` for either runtime, "PHP has conflicting <name>
/// extension records. Review that runtime before updating it.", and the profile read's errors.
std::vector<Selection> plan(const RuntimeInstallation &from, const RuntimeInstallation &to,
                            const DataRoot &root);

/// Imports the planned extensions into `to`'s profile from its prepared kit and enables those
/// that were enabled. Any failure puts the new runtime's engine and profile back as they were
/// before; when that restore fails too, the error names both. Does nothing when nothing is planned.
QCoro::Task<> migrate(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                      PrebuiltPHPDownload::Configuration phpPackages,
                      ManagedPHPExtensionSupport::Progress progress, Preparation prepare,
                      CancellationToken cancel);

/// The same with the kit preparation of `to` from `sources`.
QCoro::Task<> migrate(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                      ManagedPHPInstaller::Sources sources, ManagedPHPExtensionSupport::Progress progress,
                      CancellationToken cancel);

} // namespace ManagedPHPExtensionMigration
} // namespace kiv
