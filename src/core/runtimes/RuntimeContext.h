#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/runtimes/ManagedRuntimePackages.h"
#include "core/runtimes/PHPEngineUpdate.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Everything runtime discovery and the runtime manager depend on, built once by the program
/// entry (tests build their own). Copyable; every member is safe to use from a pool thread
/// except the coroutine functions, which run on the main thread.
struct RuntimeContext
{
    /// Runs one outside program to its end (`ProcessRunner::run` outside tests).
    using ProgramRunner =
        std::function<QCoro::Task<ProcessResult>(ProcessRunner::Request, CancellationToken)>;
    /// Creates or refreshes the private configuration profile of the PHP program at the path
    /// (as listed, links not resolved) under the data root and returns the profile's folder.
    /// Throws a sentence for the user, or CancellationError.
    using ConfigurationPreparer =
        std::function<QCoro::Task<QString>(QString executable, QString root, CancellationToken)>;

    DataRoot root;
    QString home;               ///< the user's home folder
    EnvironmentMap environment; ///< the process environment (PATH, BUN_INSTALL ...), read once

    /// Where other package managers keep formula folders (`<prefix>/opt/<formula>/bin`).
    QStringList homebrewPrefixes{QStringLiteral("/opt/homebrew"), QStringLiteral("/usr/local")};
    /// Folders whose versioned PHP programs ("php8.2", "php8.3" ...) are listed beside the one the
    /// executable lookup finds: Debian installs several PHP versions side by side there.
    QStringList versionedPHPFolders{QStringLiteral("/usr/bin")};
    /// The fixed folders searched for an external Bun after BUN_INSTALL and ~/.bun/bin.
    QStringList bunFolders{QStringLiteral("/opt/homebrew/bin"),
                           QStringLiteral("/usr/local/bin"),
                           QStringLiteral("/opt/homebrew/opt/bun/bin"),
                           QStringLiteral("/usr/local/opt/bun/bin"),
                           QStringLiteral("/usr/bin"),
                           QStringLiteral("/bin")};

    ProgramRunner runProgram = ProcessRunner::run;
    /// Built from the same package source as `downloads.bun`. Empty: no managed Bun is believed.
    ManagedRuntimePackages::BunCheck checkManagedBun;
    /// Empty until the PHP configuration code is wired in: then no profile is prepared.
    ConfigurationPreparer prepareConfiguration;

    /// The PHP configuration steps a new or updated managed PHP runtime goes through, given by
    /// the PHP configuration code. An empty step is skipped.
    struct PHPRuntimeSteps
    {
        using Progress = std::function<void(const QString &text)>;
        /// Copies the user's PHP settings of `from`'s profile into `to`'s and checks PHP starts.
        std::function<QCoro::Task<>(RuntimeInstallation from, RuntimeInstallation to, QString root,
                                    CancellationToken)>
            migrateSettings;
        /// Carries the enabled extensions of `from` over to `to`, a newer patch of the same line.
        std::function<QCoro::Task<>(RuntimeInstallation from, RuntimeInstallation to, QString root, Progress,
                                    CancellationToken)>
            migrateExtensions;
        /// Enables the extensions that come with the runtime in its profile.
        std::function<QCoro::Task<>(RuntimeInstallation runtime, QString root, CancellationToken)>
            enableBundledDefaults;
        /// What re-preparing the engine of an installed managed runtime takes.
        PHPEngineUpdate::Steps engine;
    };

    /// Empty origins and keys (the default) refuse every download.
    RuntimeDownloadSources downloads;
    /// Whether a managed PHP runtime's extension-kit receipt names the current recipe and the
    /// package (when one is given). Empty: never current.
    std::function<bool(const RuntimeInstallation &installation, const QString &root,
                       const std::optional<QString> &packageID)>
        hasCurrentPHPRecipe;
    PHPRuntimeSteps phpSteps;

    /// Called by a default switch after the new launchers were staged and before they are moved
    /// into place; lets tests play another process that changes a launcher at that moment.
    std::function<void()> afterLaunchersStaged;
};

} // namespace kiv
