#pragma once

#include <set>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

struct PHPReleaseRecipe;

/// Proves that the additional built-in extensions of a full build work through their native
/// libraries, not merely that PHP lists them: one generated PHP script makes a small native call
/// of each and prints a marker only when every answer is right.
namespace ExtensionParity {

/// What the script prints, without a line feed, when every check passed.
inline const QString marker = QStringLiteral("KIV extension parity verified");

/// The built-in modules a full build adds to PHP's usual set.
const std::set<QString> &additionalBuiltInModules();

/// The texts put into the script's four array and string literals.
struct ScriptValues
{
    QString required;    ///< quoted names the build must have, sorted, joined by ","
    QString unsupported; ///< quoted names the build must not have, sorted
    QString versions;    ///< "'name' => 'version'" pairs in the recipe's PECL order
    QString imapVersion; ///< the imap extension's version from PHP 8.4 on

    friend bool operator==(const ScriptValues &, const ScriptValues &) = default;
};

/// The values for a build of `version` by `recipe`: the additional modules less those a preview
/// of that version cannot offer and those the recipe cannot build; versions of the recipe's PECL
/// sources that are required (imap has a check of its own).
ScriptValues scriptValues(const QString &version, const PHPReleaseRecipe &recipe);

/// The fixed script with its placeholders replaced by `values`.
QString script(const ScriptValues &values);

/// Runs the script for `version` and `recipe` with `php -n` (FFI enabled) under `environment`.
/// A failed check ends PHP with a non-zero status and the check's text on standard error, which
/// the runner's error carries. Output other than exactly `marker`, or anything on standard
/// error, throws KIVError "The additional PHP extensions did not pass their native API checks."
/// followed by a line feed, the standard output and the standard error.
QCoro::Task<> validateParity(QString php, QString version, PHPReleaseRecipe recipe,
                             EnvironmentMap environment, CancellationToken cancel);

} // namespace ExtensionParity
} // namespace kiv
