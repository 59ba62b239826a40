#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfigurationProfile.h"

namespace kiv {

struct RuntimeInstallation;

/// The private PHP configuration of KIV's runtimes and the file operations the whole PHP
/// configuration code shares. No state; any thread, except `prepare` and `migrateSettings`,
/// which run on the main thread (the shared preparer lives there).
namespace PHPConfiguration {

/// The largest ini or state file the PHP configuration code reads.
inline constexpr std::int64_t largestFile = 2'000'000;

/// The profile of `executable`, made on first use from the runtime's own ini files and reused
/// afterwards (see PHPConfigurationPreparer::prepare). `phpPackages` is the catalogue whose
/// signature proves a runtime is one of KIV's own packages.
QCoro::Task<PHPConfigurationProfile> prepare(QString executable, DataRoot root,
                                             PrebuiltPHPDownload::Configuration phpPackages,
                                             CancellationToken cancel = {});

/// Carries the user's settings file from an installed release to a newer one of the same
/// release line (see PHPConfigurationPreparer::migrateSettings).
QCoro::Task<> migrateSettings(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                              PrebuiltPHPDownload::Configuration phpPackages, CancellationToken cancel = {});

/// `<root with links resolved>/php/configurations/<SHA-256 of the path's UTF-8, lower-case hex>`.
/// `executable` must already have its links resolved; only the root's links are resolved here.
QString profileDirectory(const QString &executable, const DataRoot &root);

/// The executable's profile after its safety checks, or nothing when it has none. Creates
/// nothing. Throws KIVError "This PHP configuration belongs to a different runtime. Restore its
/// profile before continuing." for metadata of another schema or executable, "The PHP
/// configuration directory was replaced. Restore it before continuing." when the profile or one of
/// its folders is a link or no folder, "The PHP configuration profile record <path> is damaged.
/// Restore its profile before continuing." for a `profile.json` that is not the record, and the
/// errors of `boundedData`.
std::optional<PHPConfigurationProfile> existingProfile(const QString &executable, const DataRoot &root);

/// The environment of the executable's existing profile, or an empty map when it has none.
/// Throws like `existingProfile`, so nothing runs PHP with a damaged profile.
EnvironmentMap environment(const QString &executable, const DataRoot &root);
/// The same for an installation; an empty map for other families, without touching the disk.
EnvironmentMap environment(const RuntimeInstallation &installation, const DataRoot &root);

/// The bytes of a regular file (not a link) of at most `largestFile` bytes. Throws KIVError "PHP
/// configuration files must be regular files smaller than 2 MB." or, for a file that grew while
/// it was read, "The PHP configuration is too large."; the platform's error when it is missing or
/// unreadable.
QByteArray boundedData(const QString &path);

/// Writes `bytes` to `path` atomically (a new file beside it that then replaces it in one step)
/// and leaves the file with mode 0600. The folder must exist. Throws the platform's error; a
/// failure leaves `path` as it was.
void writePrivate(QByteArrayView bytes, const QString &path);

} // namespace PHPConfiguration
} // namespace kiv
