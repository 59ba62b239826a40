#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

#include <memory>

#include <QPointer>

#include "core/externaldb/copy/ExternalDatabaseCopyFiles.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseCopyTarget.h"
#include "core/externaldb/copy/ExternalDatabaseDumpRelay.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// Each dump program run gets half an hour.
constexpr double copyDumpTimeout = 1'800;

QCoro::Task<> dump(QString tool, ExternalDatabaseConnection source, QString password,
                   ExternalDatabaseClient::Context context, QStringList arguments,
                   std::shared_ptr<FileDescriptor> output, CancellationToken cancel)
{
    const ServiceKind kind = source.kind;
    QCoro::Task<ProcessResult> running = ExternalDatabaseClient::invokeInto(
        std::move(tool), std::move(source), std::move(password), std::move(context), std::move(arguments),
        std::move(output), copyDumpTimeout, std::move(cancel));
    const ProcessResult result = co_await std::move(running);
    ExternalDatabaseCopySource::requireSourceSuccess(result, kind);
}

} // namespace

QString ExternalDatabaseCopyManager::recoveryNotes(const ExternalDatabaseCopyReview &review,
                                                   const QUuid &instance)
{
    return u"KIV database copy\n"_s + u"Source: "_s + title(review.sourceConnection.kind) + u' ' +
           review.sourceVersion + u"\nDestination service: "_s + StoredJson::uuid(instance) +
           u"\nDatabases: "_s + review.databases.join(u", "_s) + u'\n' + review.accountPolicy + u'\n';
}

QStringList ExternalDatabaseCopyManager::dumpArguments(ServiceKind kind, const QStringList &databases)
{
    if (kind == ServiceKind::postgresql) {
        return {u"--format=custom"_s, u"--no-tablespaces"_s, u"--dbname="_s + databases.value(0)};
    }
    QStringList arguments{
        u"--single-transaction"_s, u"--skip-lock-tables"_s, u"--routines"_s,      u"--events"_s,
        u"--triggers"_s,           u"--hex-blob"_s,         u"--no-tablespaces"_s};
    if (kind == ServiceKind::mysql) {
        arguments << u"--set-gtid-purged=OFF"_s;
    }
    arguments << u"--databases"_s;
    return arguments + databases;
}

QCoro::Task<> ExternalDatabaseCopyManager::exportAndRestore(ExternalDatabaseCopyReview review,
                                                            QString password,
                                                            ExternalDatabaseCopyTarget target,
                                                            QString recovery, CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const auto stillHere = [&self] {
        if (!self) {
            throw CancellationError();
        }
    };
    const ServiceKind kind = review.sourceConnection.kind;
    const ExternalDatabaseClient::Context context = clientContext();
    if (kind == ServiceKind::postgresql) {
        // One database at a time, so a failure leaves the earlier ones whole.
        const qsizetype count = review.databases.size();
        for (qsizetype index = 0; index < count; ++index) {
            cancel.throwIfCancelled();
            const QString &name = review.databases.at(index);
            setProgress(0.1 + 0.7 * static_cast<double>(index) / static_cast<double>(count));
            setOperation(u"Copying "_s + name + u" ("_s + QString::number(index + 1) + u" of "_s +
                         QString::number(count) + u")…"_s);
            const QString backup = recovery + u"/database-"_s + QString::number(index) + u".dump"_s;
            // The backup is private before the first byte of the dump reaches it.
            ExternalDatabaseCopyFiles::writePrivate({}, backup);
            ExternalDatabaseDumpRelay relay(backup);
            QCoro::Task<> dumping = dump(u"pg_dump"_s, review.sourceConnection, password, context,
                                         dumpArguments(kind, {name}), relay.dumpOutput(), cancel);
            QCoro::Task<> restoring = target.restorePostgresFrom(relay.restoreInput(), cancel);
            QCoro::Task<> copying = relay.run(std::move(dumping), std::move(restoring));
            co_await std::move(copying);
            stillHere();
        }
        co_return;
    }
    setOperation(u"Exporting selected databases…"_s);
    setProgress(0.2);
    const QString backup = recovery + u"/databases.sql"_s;
    ExternalDatabaseCopyFiles::writePrivate({}, backup);
    const QString tool = kind == ServiceKind::mysql ? u"mysqldump"_s : u"mariadb-dump"_s;
    ExternalDatabaseDumpRelay relay(backup);
    QCoro::Task<> dumping = dump(tool, review.sourceConnection, password, context,
                                 dumpArguments(kind, review.databases), relay.dumpOutput(), cancel);
    QCoro::Task<> restoring = target.restoreMySQLFrom(relay.restoreInput(), cancel);
    // What is left once the dump has ended is the restore taking in its last part.
    QCoro::Task<> copying = relay.run(std::move(dumping), std::move(restoring), [self] {
        if (self) {
            self->setOperation(u"Restoring selected databases…"_s);
            self->setProgress(0.6);
        }
    });
    co_await std::move(copying);
    stillHere();
}

} // namespace kiv
