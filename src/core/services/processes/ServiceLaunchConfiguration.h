#pragma once

#include <QString>
#include <QStringList>

#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The command line and the kind's own environment of an instance's server. Every server binds
/// 127.0.0.1 only, keeps its files in the instance folder (or its socket folder) and gets its
/// credentials through the environment, never on the command line.
struct ServiceLaunchConfiguration
{
    QStringList arguments;
    EnvironmentMap environment;

    friend bool operator==(const ServiceLaunchConfiguration &, const ServiceLaunchConfiguration &) = default;
};

namespace ServiceLaunch {

/// The text a server and its clients get in place of a secret that cannot be read.
inline const QString unavailableSecret = QStringLiteral("Unavailable — restart this service");

/// The arguments and kind environment for `instance`, with `secret` as its key or password, on
/// its data folder. Nothing of the instance is read, created or checked.
ServiceLaunchConfiguration configuration(const DataRoot &root, const ServiceInstance &instance,
                                         const QString &secret);

/// The instance's socket folder: `<managedUsername>-<first 8 of the UUID>` in the per-user runtime
/// folder (`$XDG_RUNTIME_DIR`), else in this process's private temporary folder
/// (KIVPaths::sessionTemporary). Kept outside the data root so that socket paths stay short.
QString socketDirectory(const ServiceInstance &instance);

/// The whole environment a server of `instance` and its initialiser start with: a fixed PATH, the
/// C.UTF-8 locale, HOME, TMPDIR (the socket folder where the kind has one, else the data folder)
/// and `own`, the kind's own variables. Nothing of KIV's environment is passed on: a server may run
/// as another account, and what a database can be made to read must hold none of the user's tokens.
EnvironmentMap engineEnvironment(const ServiceInstance &instance, const QString &dataFolder,
                                 const EnvironmentMap &own = {});

/// Whether a server of `kind` keeps its socket (and temporary files) in the socket folder.
bool usesSocketDirectory(ServiceKind kind);

/// Creates the socket folder (0700) when it is missing and refuses one that is a link, is not a
/// folder, belongs to another user or is open to others: it lies in a shared folder, where
/// anyone could have made it first. Throws KIVError or the platform's error.
void ensureSocketDirectory(const QString &folder);

/// Removes the socket folder of an instance whose server has ended, when nothing is left in it:
/// the folders would otherwise pile up in the shared temporary folder. A killed server leaves its
/// socket behind, and then the folder stays for the next start.
void removeSocketDirectoryIfEmpty(const ServiceInstance &instance);

/// An empty file of this user's for the PGPASSFILE of PostgreSQL's clients, in a private folder
/// `kiv-<uid>` of the per-user runtime folder: the clients then find no stored password and,
/// unlike with /dev/null (no regular file), print no warning about it before every message.
/// Made again when missing and emptied when something was written to it. Throws KIVError or the
/// platform's error.
QString emptyPasswordFile();

} // namespace ServiceLaunch
} // namespace kiv
