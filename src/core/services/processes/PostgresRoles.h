#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The two roles of a PostgreSQL instance. The management role (`managedUsername`) is what sites
/// and clients sign in as over loopback with no password: it creates databases and owns them and
/// everything in them, but is no superuser, so a local account that reaches the port cannot run
/// programs or touch files as the server's user. The superuser (`<managedUsername>_admin`) signs in
/// only over the private socket, in a folder no other account may enter; KIV's own work that needs
/// it (extensions, copies between servers, imports, checks of an upgrade) goes that way.
namespace PostgresRoles {

/// The superuser's name for an instance whose management role is `managedUsername`.
QString superuser(const QString &managedUsername);

/// The access rules of an instance: the private socket for every role, loopback without a password
/// for the management role only, and a password for any other role there.
QByteArray accessRules(const QString &managedUsername);

/// The rules to write over `current` before a start, or nothing when they stand as they are.
/// Rules that trust another role than the management role on loopback (the earlier design's)
/// become accessRules(); any others, carried from another server or tightened by the user, are
/// kept with the superuser's lines added ahead of them when missing.
std::optional<QByteArray> updatedAccessRules(const QByteArray &current, const QString &managedUsername);

/// The lines that let the superuser in over the private socket and refuse it over loopback, ahead
/// of any carried rule.
QStringList superuserRules(const QString &managedUsername);

/// libpq's variables for a superuser connection to `instance`: its socket folder, port and the
/// superuser's name.
EnvironmentMap superuserLogin(const ServiceInstance &instance);

/// A `psql` request (ServiceReadiness::postgresQuery) moved to the superuser's socket connection.
ProcessRunner::Request superuserQuery(const ServiceInstance &instance, const QString &executable,
                                      const QString &database, const QString &sql);

/// Brings the roles of the running server to the design above: a server whose management role is
/// still its superuser (every data folder made by an earlier KIV, and every new one, whose
/// initialiser makes that role) gets it renamed to the superuser and a new management role, in one
/// transaction; every database and what the sites made in it then passes to the management role.
/// Done once; the superuser's comment records it. Throws KIVError with the server's words.
QCoro::Task<> secure(ServiceInstance instance, QString executable, CancellationToken cancel = {});

} // namespace PostgresRoles
} // namespace kiv
