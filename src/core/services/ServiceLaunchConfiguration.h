#pragma once

#include <QString>
#include <QStringList>

#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/services/ServiceInstance.h"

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

/// The arguments and kind environment for `instance`, with `secret` as its key or password.
/// Pure: nothing is read, created or checked.
ServiceLaunchConfiguration configuration(const DataRoot &root, const ServiceInstance &instance,
                                         const QString &secret);

/// The instance's socket folder: `<managedUsername>-<first 8 of the UUID>` in the per-user runtime
/// folder (`$XDG_RUNTIME_DIR`), else in the temporary folder. Kept outside the data root so that
/// socket paths stay short. Creates nothing.
QString socketDirectory(const ServiceInstance &instance);

/// Creates the socket folder (0700) when it is missing and refuses one that is a link, is not a
/// folder, belongs to another user or is open to others: it lies in a shared folder, where
/// anyone could have made it first. Throws KIVError or the platform's error.
void ensureSocketDirectory(const QString &folder);

} // namespace ServiceLaunch
} // namespace kiv
