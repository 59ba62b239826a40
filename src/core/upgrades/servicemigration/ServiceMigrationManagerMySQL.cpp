#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <algorithm>

#include <QRegularExpression>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/ExternalDatabaseSqlText.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/upgrades/servicemigration/ServiceMigrationEngineSupport.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype largestMySQLDatabaseCount = 500;
const QString systemSchemas = u"('mysql','sys','performance_schema','information_schema')"_s;

/// The user databases of a MySQL-family server; refuses names that could not travel safely through
/// a dump's command line and the account statements.
QStringList checkedMySQLDatabases(const QString &listing)
{
    static const QRegularExpression name(u"^[A-Za-z0-9_$-]{1,64}$"_s);
    const QStringList names = listing.split(u'\n', Qt::SkipEmptyParts);
    const bool acceptable = names.size() <= largestMySQLDatabaseCount &&
                            std::all_of(names.begin(), names.end(), [](const QString &candidate) {
                                return name.match(candidate).hasMatch();
                            });
    if (!acceptable) {
        throw KIVError(u"This server contains database names requiring a manual vendor-tool migration. The "
                       u"original data is unchanged."_s);
    }
    return names;
}

/// The dump tool's arguments: the snapshot's login first, as the option file must be.
QStringList dumpArguments(const ServiceInstance &source, const DataRoot &root, const QString &backup,
                          const QStringList &databases)
{
    QStringList arguments = ServiceDatabaseCredentials::mysqlArguments(source, root);
    if (source.kind == ServiceKind::mysql) {
        arguments.insert(1, u"--set-gtid-purged=OFF"_s);
    }
    arguments << u"--single-transaction"_s << u"--routines"_s << u"--events"_s << u"--triggers"_s
              << u"--hex-blob"_s << u"--result-file="_s + backup
              << u"--databases"_s
              // A database may be named like an option ("-Tx" would write a tab dump elsewhere).
              << u"--"_s << databases;
    return arguments;
}

QCoro::Task<> dump(ServiceInstance source, ExternalDatabaseClient::VerifiedRuntime runtime, QString backup,
                   QStringList databases, DataRoot root, CancellationToken cancel)
{
    const QString tool = source.kind == ServiceKind::mariaDB ? u"mariadb-dump"_s : u"mysqldump"_s;
    ProcessRunner::Request request;
    request.executable = runtime.tool(tool, source.kind);
    request.arguments = dumpArguments(source, root, backup, databases);
    request.environment = MigrationEngine::mysqlEnvironment();
    request.removingEnvironment = MigrationEngine::mysqlRemovedEnvironment();
    request.timeout = MigrationEngine::mysqlTimeout;
    request.outputLimit = MigrationEngine::outputLimit;
    MigrationEngine::createPrivateFile(backup);
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    MigrationEngine::makePrivate(backup);
}

/// Compares the restored tables and views, then the rows of every base table, with the snapshot.
QCoro::Task<> compare(ServiceInstance source, ServiceInstance target,
                      ExternalDatabaseClient::VerifiedRuntime sourceRuntime,
                      ExternalDatabaseClient::VerifiedRuntime targetRuntime, DataRoot root,
                      CancellationToken cancel)
{
    const QString inventory =
        u"SELECT CONCAT(TABLE_SCHEMA,'.',TABLE_NAME) FROM INFORMATION_SCHEMA.TABLES WHERE "
        u"TABLE_SCHEMA NOT IN "_s +
        systemSchemas + u" ORDER BY TABLE_SCHEMA,TABLE_NAME"_s;
    QCoro::Task<QString> sourceTables =
        ServiceMigrationManager::mysql(inventory, source, sourceRuntime, root, cancel);
    const QString sourceInventory = co_await std::move(sourceTables);
    QCoro::Task<QString> targetTables =
        ServiceMigrationManager::mysql(inventory, target, targetRuntime, root, cancel);
    const QString targetInventory = co_await std::move(targetTables);
    if (targetInventory != sourceInventory) {
        throw KIVError(
            u"The restored database inventory did not match its source. Recovery files were retained."_s);
    }

    const QString baseTables =
        u"SELECT COALESCE(JSON_ARRAYAGG(JSON_ARRAY(TABLE_SCHEMA,TABLE_NAME)),JSON_ARRAY()) "
        u"FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='BASE TABLE' AND TABLE_SCHEMA "
        u"NOT IN "_s +
        systemSchemas;
    QCoro::Task<QString> listing =
        ServiceMigrationManager::mysql(baseTables, source, sourceRuntime, root, cancel);
    const std::vector<QStringList> tables = MigrationEngine::decodeTextRows(co_await std::move(listing));
    for (const QStringList &table : tables) {
        if (table.size() != 2) {
            continue;
        }
        const QString count = u"SELECT COUNT(*) FROM "_s +
                              ExternalDatabaseSqlText::mysqlIdentifier(table[0]) + u'.' +
                              ExternalDatabaseSqlText::mysqlIdentifier(table[1]);
        QCoro::Task<QString> sourceCount =
            ServiceMigrationManager::mysql(count, source, sourceRuntime, root, cancel);
        const QString expected = co_await std::move(sourceCount);
        QCoro::Task<QString> targetCount =
            ServiceMigrationManager::mysql(count, target, targetRuntime, root, cancel);
        const QString restored = co_await std::move(targetCount);
        if (restored != expected) {
            throw KIVError(
                u"The restored row count did not match its source. The original is unchanged; recovery "
                u"files were retained."_s);
        }
    }
}

} // namespace

QCoro::Task<> ServiceMigrationManager::migrateMySQL(ServiceInstance source, ServiceInstance target,
                                                    ExternalDatabaseClient::VerifiedRuntime sourceRuntime,
                                                    ExternalDatabaseClient::VerifiedRuntime targetRuntime,
                                                    QString recovery, ExternalDatabaseAccountHandoff handoff,
                                                    EngineContext context)
{
    MigrationEngine::requireUnchangedPackage(sourceRuntime);
    MigrationEngine::requireUnchangedPackage(targetRuntime);
    const CancellationToken cancel = context.cancel;

    const QString listing =
        u"SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME NOT IN "_s + systemSchemas +
        u" ORDER BY SCHEMA_NAME"_s;
    QCoro::Task<QString> listed = mysql(listing, source, sourceRuntime, context.root, cancel);
    const QStringList databases = checkedMySQLDatabases(co_await std::move(listed));

    const ExternalDatabaseCopyTarget copyTarget{target, targetRuntime.executable, context.root};
    // Every statement signs in with the instance's current option file: preparing switches the
    // destination to its new private management account, which the restore then uses as well.
    // Each account step reports its failure in the handoff's own words (it protects itself).
    QCoro::Task<> preparing = handoff.prepare(copyTarget, cancel);
    co_await std::move(preparing);

    if (!databases.isEmpty()) {
        const QString backup = recovery + u"/databases.sql"_s;
        QCoro::Task<> dumping = dump(source, sourceRuntime, backup, databases, context.root, cancel);
        co_await std::move(dumping);
        QCoro::Task<> restoring = copyTarget.restoreMySQL(backup, cancel);
        co_await std::move(restoring);
        QCoro::Task<> comparing = compare(source, target, sourceRuntime, targetRuntime, context.root, cancel);
        co_await std::move(comparing);
    }

    QCoro::Task<> finishing = handoff.finish(copyTarget, databases, cancel);
    co_await std::move(finishing);
    QCoro::Task<> verifying = handoff.verify(copyTarget, databases, cancel);
    co_await std::move(verifying);
}

} // namespace kiv
