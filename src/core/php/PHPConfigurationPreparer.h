#pragma once

#include <map>
#include <set>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/php/PHPManagedRuntimeDefaults.h"

namespace kiv {

struct RuntimeInstallation;

/// Makes the configuration profile of a PHP executable the first time it is needed and returns
/// the existing one afterwards, and carries user settings to a newer release. One instance per
/// process (`shared()`), used on the main thread only: its coroutines suspend only while PHP
/// runs, so checks and the final rename of a preparation are never interleaved with another one.
class PHPConfigurationPreparer final
{
public:
    PHPConfigurationPreparer() = default;
    PHPConfigurationPreparer(const PHPConfigurationPreparer &) = delete;
    PHPConfigurationPreparer &operator=(const PHPConfigurationPreparer &) = delete;

    /// The process's preparer, made on first use.
    static PHPConfigurationPreparer &shared();

    /// The profile of `executable` (links resolved). An existing profile is checked and reused,
    /// never rebuilt; otherwise PHP is asked for its own php.ini, scanned files and extension
    /// folder (with PHPRC and PHP_INI_SCAN_DIR removed). Sites run the profile in PHP-FPM, so
    /// when the PHP-FPM beside the executable (same version) loads ini files of its own, those
    /// are the ones copied, and the command line then runs with them too (a Debian PHP: 128M
    /// memory limit instead of the command line's -1). Everything is copied into a hidden
    /// staging folder beside the profiles with the extension lines taken over, and the folder is
    /// renamed into place in one step that never replaces anything. Every call ends with the
    /// runtime-defaults refresh. Throws KIVError "Choose an independently installed PHP runtime.",
    /// "This PHP runtime has more than 128 scanned configuration files.", "PHP configuration scan
    /// paths cannot contain a colon. ...", "The existing PHP configuration is not UTF-8. ...", the
    /// refusals of PHPConfiguration::existingProfile, the process runner's and JSON reader's
    /// errors, the file system's errors, and CancellationError. A failed preparation leaves no
    /// staging folder and no profile behind.
    QCoro::Task<PHPConfigurationProfile> prepare(QString executable, DataRoot root,
                                                 PrebuiltPHPDownload::Configuration phpPackages,
                                                 CancellationToken cancel = {});

    /// Copies `settings/marlo.ini` of `from`'s profile into `to`'s and proves with one PHP run
    /// that the newer runtime loads its profile and accepts the settings; when it does not, the
    /// previous settings are put back unless someone edited the file meanwhile. Both must be
    /// KIV-managed releases of one release line, `to` newer (a stable release never passes its
    /// settings to a preview). Throws KIVError with the sentence of each refusal and
    /// CancellationError.
    QCoro::Task<> migrateSettings(RuntimeInstallation from, RuntimeInstallation to, DataRoot root,
                                  PrebuiltPHPDownload::Configuration phpPackages,
                                  CancellationToken cancel = {});

    /// Inserts or removes the OpenMP-free Imagick block at the start of the profile's php.ini,
    /// as the runtime's package, verified against `phpPackages`, calls for. Quietly does nothing
    /// for runtimes KIV did not install; every doubt about the package means no block. Throws the refusals of
    /// `existingProfile`, file errors, CancellationError, and KIVError "PHP configuration changed
    /// while KIV was preparing its runtime defaults. Try again to use the current file." when the
    /// file was edited while it was examined.
    QCoro::Task<> refreshRuntimeDefaults(PHPConfigurationProfile profile, DataRoot root,
                                         PrebuiltPHPDownload::Configuration phpPackages,
                                         CancellationToken cancel = {});

private:
    QCoro::Task<bool> decideRuntimeDefaults(const PHPConfigurationProfile &profile, const DataRoot &root,
                                            const CancellationToken &cancel);

    struct RememberedDefaults
    {
        PHPManagedRuntimeDefaults::Identity identity;
        bool hasBlock = false;
    };

    std::set<QString> m_migratingProfiles;
    std::map<QString, RememberedDefaults> m_runtimeDefaults;
};

} // namespace kiv
