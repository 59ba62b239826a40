#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Re-prepares the engine of a managed PHP runtime that is already installed: its signed
/// extension kit is activated again, its profile refreshed, its default extensions enabled, and
/// PHP and PHP-FPM are test-started with the user's configuration. Anything failing after the
/// snapshot puts the previous engine back. No state.
namespace PHPEngineUpdate {

using Progress = std::function<void(const QString &text)>;
using ProgramRunner = std::function<QCoro::Task<ProcessResult>(ProcessRunner::Request, CancellationToken)>;

/// The PHP configuration and extension steps, given by the PHP code (the runtime code cannot
/// reach it directly).
struct Steps
{
    /// Records the runtime's engine and licence-notices folders now; the returned function puts
    /// them back in place of whatever is there when it is called (throwing when it cannot).
    std::function<std::function<void()>(const RuntimeInstallation &runtime, const QString &root)> snapshot;
    /// Verifies and activates the runtime's signed extension kit for the package (none: any),
    /// claiming the runtime folder against every other kit preparation while it runs.
    std::function<QCoro::Task<>(RuntimeInstallation runtime, std::optional<QString> expectedPackageID,
                                QString root, Progress progress, CancellationToken cancel)>
        activateKit;
    /// Creates or refreshes the runtime's profile and returns the environment that makes PHP read it.
    std::function<QCoro::Task<EnvironmentMap>(RuntimeInstallation runtime, QString root,
                                              CancellationToken cancel)>
        prepareProfile;
    /// Enables the extensions that come with the runtime in its profile.
    std::function<QCoro::Task<>(RuntimeInstallation runtime, QString root, CancellationToken cancel)>
        enableBundledDefaults;
    /// The PHP-FPM program beside the PHP program; throws for a runtime without one.
    std::function<QString(const QString &php)> fpmExecutable;

    bool isComplete() const;
};

/// Runs the update. Throws the first failure after the previous engine was restored, KIVError
/// "The updated PHP engine could not load your configuration. The previous engine will be
/// restored." when the test starts report another version or any error output, and a sentence
/// naming both failures when the restore fails too.
QCoro::Task<> run(Steps steps, RuntimeInstallation runtime, std::optional<QString> expectedPackageID,
                  QString root, ProgramRunner runProgram, Progress progress, CancellationToken cancel);

} // namespace PHPEngineUpdate
} // namespace kiv
