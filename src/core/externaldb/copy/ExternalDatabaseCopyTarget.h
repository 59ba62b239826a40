#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/copy/ExternalDatabaseCopyMetadata.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The destination of databases brought over: a new managed instance, reached on 127.0.0.1 at its
/// port as the identity KIV manages it with, through the client programs installed beside its
/// server. The one way statements and restores reach such an instance. No password is passed in
/// an argument or the environment: MySQL-family clients read the instance's private option file,
/// PostgreSQL clients sign in as the management role without one.
/// The member coroutines use `*this`: keep the value alive until they finish.
struct ExternalDatabaseCopyTarget
{
    ServiceInstance instance;
    QString binary; ///< the server program; its clients lie in the same folder
    DataRoot root;

    /// Runs a statement (or several joined by the caller) and returns the output trimmed.
    /// `database` selects the PostgreSQL database ("postgres" without one); MySQL-family
    /// statements name their databases themselves. Of a failure only the status and a
    /// MySQL-family error number and SQLSTATE reach the message.
    QCoro::Task<QString> query(QString sql, std::optional<QString> database = std::nullopt,
                               CancellationToken cancel = {}) const;
    /// Readies the destination before a restore: the source's extensions must be available, and
    /// unless the account handoff recreates them, roles that cannot sign in (PostgreSQL) or locked
    /// accounts with random passwords (MySQL family) stand in for the source's.
    QCoro::Task<> prepare(ExternalDatabaseCopyMetadata metadata, bool preserveAccounts,
                          CancellationToken cancel = {}) const;
    /// Re-applies the source's MySQL-family privileges after a restore; only to accounts that
    /// `prepare` created, and only privileges from the accepted list. Nothing for PostgreSQL.
    QCoro::Task<> applyPermissions(ExternalDatabaseCopyMetadata metadata,
                                   CancellationToken cancel = {}) const;
    /// Feeds a SQL dump into the MySQL-family client (30 minutes at most).
    QCoro::Task<> restoreMySQL(QString file, CancellationToken cancel = {}) const;
    /// Restores a PostgreSQL archive with its own database created afresh; `database` is unused.
    QCoro::Task<> restorePostgres(QString file, QString database, CancellationToken cancel = {}) const;
    /// The two restores above reading the dump from a pipe's read end as another program writes
    /// it (the end is closed here once the client has started or could not be).
    QCoro::Task<> restoreMySQLFrom(std::shared_ptr<FileDescriptor> input,
                                   CancellationToken cancel = {}) const;
    QCoro::Task<> restorePostgresFrom(std::shared_ptr<FileDescriptor> input,
                                      CancellationToken cancel = {}) const;
    /// The destination's tables with their row counts, read the way the source's are.
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> inventory(QStringList names,
                                                                  CancellationToken cancel = {}) const;

    /// The connection of every PostgreSQL client run.
    EnvironmentMap pgEnvironment() const;
    /// The client program `name` beside `binary`. Throws KIVError when it is missing.
    QString tool(const QString &name) const;

    /// ", database code N, SQLSTATE S" from a MySQL-family error line, else empty: nothing else of
    /// a server's error text reaches a message's sentence.
    static QString safeErrorCode(const QString &errorOutput);
    /// A line feed and the server's own error lines from a client's error output, for the details
    /// under a message's sentence; empty when the output holds none.
    static QString serverAnswer(const QString &errorOutput);

private:
    /// `pg_restore` into a database it creates afresh, without its input.
    ProcessRunner::Request pgRestoreRequest() const;
};

} // namespace kiv
