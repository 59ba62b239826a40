#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/phpbuild/PHPBuildDownload.h"

namespace kiv {

/// One line of progress for the person running the build.
using BuildProgress = std::function<void(const QString &line)>;

/// Builds the private static-only library prefix PHP is compiled against, from pinned source
/// archives, with a pkg-config that only answers static flags and no shared library left in it.
namespace ManagedPHPDependencyBuilder {

/// The prepared prefix handed to the PHP compile.
struct Prepared
{
    QString prefix;
    EnvironmentMap environment; ///< the build environment for configuring PHP against the prefix
    QString pkgConfig;          ///< `<prefix>/bin/pkg-config`, the static-only wrapper
};

/// One pinned source archive.
struct Package
{
    QString name;         ///< names its folders (`source-<name>`)
    QString url;          ///< absolute https URL
    QString digest;       ///< pinned SHA-256, lower-case hexadecimal
    QString topDirectory; ///< the folder inside the unpacked archive that holds the sources
    std::int64_t maximumBytes = 0;
};

/// Where one library's steps run.
struct StepContext
{
    QString prefix;
    QString source;           ///< `<directory>/source-<name>/<topDirectory>`
    QString directory;        ///< the work folder
    QString jobs;             ///< the make job count as text
    QString compilerLauncher; ///< empty, or the compiler cache every compile runs through
};

/// One step of a library build: an external program, or file work between two programs.
struct Step
{
    QString program;
    QStringList arguments;
    QString folder; ///< created owner-only when missing
    EnvironmentMap extra;
    /// When set, runs in place of a program (not numbered, not logged); throws to fail the step.
    std::function<void()> fileWork;
};

/// How one library is built into the prefix, static only.
struct LibraryRecipe
{
    Package package;
    QString displayName;      ///< "Building PHP library: <displayName>…"
    QStringList licenseFiles; ///< relative to the source folder, copied to `source-licenses/<name>/`
    std::function<std::vector<Step>(const StepContext &)> steps;
};

/// `make`'s job count: the active processors, at most 8.
QString jobs();

/// The text of the static-only pkg-config wrapper in front of `<prefix>/bin/pkg-config-real`.
QString pkgConfigWrapper(const QString &prefix);

/// `path` in single quotes for the shell, each quote inside written as '\''.
QString shellQuoted(const QString &path);

/// Removes every shared library below `folder` ("lib.so", "lib.so.1.2"), links included. A
/// folder that cannot be listed is left alone; the first failed removal throws the platform's
/// error.
void removeDynamicLibraries(const QString &folder);

/// Points `environment` at `prefix`: its pkg-config wrapper and metadata folder, its headers and
/// its libraries, replacing what the compiler environment held.
void pointAtPrefix(EnvironmentMap &environment, const QString &prefix);

/// Completes the build environment of a finished `prefix` for PHP's configure: the flags of the
/// prefix's libcurl and libpq as its pkg-config wrapper answers them (trimmed; asked only when
/// the prefix has the library's pkg-config file), the system's libxml2 and the libraries of
/// ManagedPHPParityDependencies::systemEnvironment below `SDKROOT` (their values win). Throws
/// KIVError when `environment` names no `SDKROOT` or a query fails, the runner's errors when a
/// query cannot run or times out (15 s), and CancellationError when `cancel` fired meanwhile.
QCoro::Task<EnvironmentMap> completeEnvironment(EnvironmentMap environment, QString prefix,
                                                CancellationToken cancel);

/// Prepares `<directory>/prefix`: installs the system's pkg-config program there behind the
/// static-only wrapper, downloads and unpacks every recipe's archive (and with `parityLibraries`
/// the parity libraries' archives, all before the first build), copies their licences, runs their
/// steps through the numbered step runner, then builds the parity libraries when asked, removes
/// every shared library and completes the build environment (completeEnvironment). Throws KIVError "The PHP
/// build directory must not contain spaces." before anything is created, and the errors of the downloads, the
/// extraction and the steps.
QCoro::Task<Prepared> prepare(QString directory, std::vector<LibraryRecipe> recipes, bool parityLibraries,
                              PHPBuildDownloads downloads, QString compilerLauncher, BuildProgress progress,
                              CancellationToken cancel);

} // namespace ManagedPHPDependencyBuilder
} // namespace kiv
