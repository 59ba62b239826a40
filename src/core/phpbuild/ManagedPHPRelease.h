#pragma once

#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/phpbuild/PHPBundleBuild.h"

namespace kiv {

/// The entries of the PHP release build for the maintainers' release tooling: build a release
/// folder from official sources, verify one, or import an earlier build's cache as one. Neither
/// the app nor the command-line tool calls them.
namespace ManagedPHPRelease {

/// The fixed environment built programs run under during verification.
const EnvironmentMap &environment();

/// The folder a release build writes its private files to and never cleans.
struct Workspace
{
    QString folder;
    QString state() const { return folder + QStringLiteral("/state"); }
    QString build() const { return folder + QStringLiteral("/build"); }
};

/// Builds `version` in `workspace` into the new release folder `output`, compared with the PHP
/// at `baseline` (its version may be an older release of the same line), reusing the prepared
/// prefix `preparedLibraries` when given, and verifies the staged release. A release whose
/// verification fails stays at `output`.
QCoro::Task<> build(QString version, Workspace workspace, QString output, QString baseline,
                    std::optional<QString> preparedLibraries, PHPBundleBuild::Options options,
                    BuildProgress progress, CancellationToken cancel);

/// Copies a built bundle into a private staging folder beside `output`, checks the staged tree
/// and moves it to `output` in one step. Nothing may exist at `output`.
void stage(const PHPBundleBuild::Bundle &bundle, const QString &output);

/// Checks the profile a release folder declares in `licenses/kiv-php-profile.json` against the
/// profile expected of `version`; a stable release may lack the file.
void validateProfile(const QString &directory, const QString &version);

/// Proves a release folder by its shape, profile, programs and the C library interfaces they
/// import, then by running its PHP and PHP-FPM with every module of `recipe`: the run-time
/// validation, the build provider's banners, the extension parity check when the recipe asks for
/// it, the work of the shared intl and sodium modules, the profilers and a PHP-FPM start. The
/// profiles and the PHP-FPM files go to one private folder below the temporary folder, removed
/// on every way out.
QCoro::Task<> verify(QString directory, QString version, QString baseline, bool allowCompatibleBaseline,
                     PHPReleaseRecipe recipe, CancellationToken cancel);

/// Stages the release-shaped folder `cache` at the new `output` and verifies it with a baseline
/// of exactly `version`.
QCoro::Task<> importCache(QString cache, QString version, QString output, QString baseline,
                          PHPReleaseRecipe recipe, CancellationToken cancel);

} // namespace ManagedPHPRelease
} // namespace kiv
