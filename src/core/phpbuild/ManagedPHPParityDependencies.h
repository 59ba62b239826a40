#pragma once

#include <map>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

namespace kiv {

/// The native libraries behind the release's extension parity (gettext's libintl, unixODBC,
/// OpenLDAP, the IMAP c-client and ImageMagick), built static only into the prepared prefix
/// after the builder's own libraries, with a step runner and logs of their own. No state.
namespace ManagedPHPParityDependencies {

/// The five pinned source archives, downloaded and unpacked by the dependency builder together
/// with its own, in this order: gettext, imagemagick, ldap, imap, unixodbc.
const std::vector<ManagedPHPDependencyBuilder::Package> &sources();

/// Keeps the downloaded archive of the gettext and unixODBC packages in
/// `<prefix>/source-licenses/sources/` under the last path component of its address (their
/// licences ask for the source to travel with the library); an existing copy stays. Does
/// nothing for the other packages. Throws the platform's error for a failed copy.
void preserveSourceArchive(const ManagedPHPDependencyBuilder::Package &package, const QString &archive,
                           const QString &prefix);

/// The configure variables that point PHP at the system's own libffi, libedit, libxslt and
/// libexslt below the system root `sdk` (they are not built into the prefix).
EnvironmentMap systemEnvironment(const QString &sdk);

/// Builds the five libraries into `prefix` from `sources` (package name → unpacked top folder,
/// holding at least the five names), logging each step to `<directory>/parity-logs/`, under
/// `environment` (the preparation's build environment, which holds `SDKROOT`); then adds the
/// LDAP client's companion library to libcurl's pkg-config file. Copies each package's licence
/// files to `<prefix>/source-licenses/<name>/` first, keeping copies already there. Refuses a
/// sources map without one of the five or an environment without `SDKROOT` (KIVError) before
/// anything is made; throws KIVError naming a failed step, the runner's errors and the
/// platform's errors of the file work.
QCoro::Task<> prepare(std::map<QString, QString> sources, QString prefix, QString directory,
                      EnvironmentMap environment, BuildProgress progress, CancellationToken cancel);

} // namespace ManagedPHPParityDependencies
} // namespace kiv
