#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/phpbuild/PHPBuildDownload.h"

namespace kiv {

/// The GNU tools PHP's buildconf regenerates configure with, compiled from pinned sources into a
/// private prefix, so that configure is produced by these exact versions and not by whatever the
/// machine has installed.
namespace PHPBuildTools {

/// One tool's pinned source archive.
struct Tool
{
    QString name;
    QString version;
    QString sha256;
    QString url;
    QString topDirectory; ///< the source tree inside the unpacked archive
    /// Whether its make runs as many jobs as the machine has processors, or one at a time.
    bool parallelMake = true;
};

/// One logged step of a tool build.
struct Step
{
    QString program;
    QStringList arguments;
    QString name;   ///< the log's name: "<tool>-configure", "<tool>-make", "<tool>-install"
    double timeout; ///< seconds
};

/// m4, then autoconf (whose configure needs the m4 installed before it), pinned to the upstream
/// archives of Debian's source packages.
std::vector<Tool> tools();

/// `environment` with PATH set to `<prefix>/bin` first and then the system folders; everything
/// else passes unchanged.
EnvironmentMap stepEnvironment(const EnvironmentMap &environment, const QString &prefix);

/// Configure, make (with `ManagedPHPDependencyBuilder::jobs()` jobs, or one for a tool whose make
/// is not `parallelMake`) and install of `tool` from `tree` into `prefix`, in this order.
std::vector<Step> steps(const Tool &tool, const QString &tree, const QString &prefix);

/// Downloads, unpacks (`<directory>/tool-sources/<name>`) and builds (`<directory>/tool-build/<name>`)
/// each tool of `table` in order into `<directory>/tools`, every step logged under `<directory>/logs`
/// with `environment` through stepEnvironment; returns the prefix. The first failure ends it, so
/// a failed m4 step means autoconf is neither downloaded nor built; what was installed stays.
QCoro::Task<QString> buildTools(QString directory, EnvironmentMap environment, PHPBuildDownloads downloads,
                                CancellationToken cancel, std::vector<Tool> table = tools());

} // namespace PHPBuildTools
} // namespace kiv
