#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/runtimes/ManagedRuntimePackages.h"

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
    /// (as listed, links not resolved) under the data root. Throws a sentence for the user, or
    /// CancellationError.
    using ConfigurationPreparer =
        std::function<QCoro::Task<>(QString executable, QString root, CancellationToken)>;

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
    ManagedRuntimePackages::BunCheck checkManagedBun = ManagedRuntimePackages::productionBunCheck();
    /// Empty until the PHP configuration code is wired in: then no profile is prepared.
    ConfigurationPreparer prepareConfiguration;

    /// Called by a default switch after the new launchers were staged and before they are moved
    /// into place; lets tests play another process that changes a launcher at that moment.
    std::function<void()> afterLaunchersStaged;
};

} // namespace kiv
