#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/runtimes/ComposerUpdateStatus.h"
#include "core/runtimes/RuntimeContext.h"

namespace kiv {

/// Composer's version list, its version numbers and their order, and the read-out of an installed
/// Composer's version. No state.
namespace ComposerUpdates {

/// A Composer version: three numbers below 1,000,000, optional pre-release identifiers; build
/// metadata is read and ignored. Ordered as semantic versions.
struct Version
{
    std::vector<qint64> parts;
    QStringList prerelease;
    QString description; ///< the text it was read from, without one leading "v"

    /// Nothing for a text that is not a version.
    static std::optional<Version> parse(const QString &text);

    friend bool operator==(const Version &first, const Version &second)
    {
        return first.parts == second.parts && first.prerelease == second.prerelease;
    }
    friend bool operator<(const Version &first, const Version &second);
};

/// The newest stable release of the version list (JSON {"stable": [{"version", "min-php"}]}) that
/// `phpVersion` can run (no limit when it is missing or no version). Throws the JSON reader's
/// error for a list that does not read, KIVError "Composer did not return a compatible stable
/// release." when none fits.
QString latestStable(const QByteArray &document, const std::optional<QString> &phpVersion);

ComposerUpdateStatus status(const std::optional<QString> &installed, const QString &latest);

/// Whether `path` is KIV's own Composer: exactly `<binDirectory>/composer`, also with links
/// resolved, and no link itself.
bool isManaged(const std::optional<QString> &path, const QString &binDirectory);

/// Runs the Composer at `path` for its version (with `phpDirectory` first on PATH when given).
/// Nothing when the output names no version. Throws the runner's errors and a failed run's.
QCoro::Task<std::optional<QString>> readInstalledVersion(QString path, std::optional<QString> phpDirectory,
                                                         RuntimeContext::ProgramRunner runProgram,
                                                         CancellationToken cancel);

} // namespace ComposerUpdates
} // namespace kiv
