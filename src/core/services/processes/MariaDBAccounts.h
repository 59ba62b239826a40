#pragma once

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The accounts of a MariaDB instance. `root` keeps signing in from this machine with no password,
/// for sites and clients, but only with the rights a site uses on its databases: none on the
/// server's own `mysql` database (where the accounts and plugins are kept), no file, plugin or
/// server-wide right. KIV's own work signs in as the instance's private management account, whose
/// password only the instance's owner-only files hold. The server itself reads and writes files
/// only in the instance's private socket folder (ServiceLaunchConfiguration).
namespace MariaDBAccounts {

/// The management account's name of an instance: "kiv_import_" and 16 hexadecimal digits of its id.
QString managementName(const QUuid &instance);

/// The rights `root` keeps, on every database but `mysql`.
inline const QString siteRights = QStringLiteral(
    "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER, CREATE TEMPORARY TABLES, "
    "LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE, ALTER ROUTINE, EVENT, TRIGGER");

/// Brings the running server's accounts to the design above: a management account is made and
/// stored when the instance has none (every data folder of an earlier KIV, and every new one), and
/// `root`'s rights are set again. Runs at every start, so that what a passwordless session changed
/// in the rights never outlasts a restart. Throws KIVError with the client's words.
QCoro::Task<> secure(ServiceInstance instance, QString executable, DataRoot root,
                     CancellationToken cancel = {});

} // namespace MariaDBAccounts
} // namespace kiv
