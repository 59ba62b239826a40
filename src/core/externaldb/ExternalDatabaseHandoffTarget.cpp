#include "core/externaldb/ExternalDatabaseHandoffTarget.h"

#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/ServiceDatabaseCredentials.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// The server's own words (statement, names) stay out of the error: only the number and state
/// of a MySQL-family error line are kept.
KIVError statementError(const ProcessResult &result, ServiceKind kind)
{
    if (kind != ServiceKind::postgresql) {
        static const QRegularExpression line(u"ERROR ([0-9]{1,6}) \\(([0-9A-Z]{5})\\)"_s);
        const QRegularExpressionMatch match = line.match(result.stderr);
        if (match.hasMatch()) {
            return KIVError(u"The destination database refused a statement (database code "_s +
                            match.captured(1) + u", SQLSTATE "_s + match.captured(2) + u")."_s);
        }
    }
    return KIVError(u"The destination database client could not run a statement."_s);
}

QCoro::Task<QString> runStatement(QString sql, ServiceInstance instance, DataRoot root, QString client,
                                  CancellationToken cancel)
{
    QStringList arguments;
    if (instance.kind == ServiceKind::postgresql) {
        arguments = {u"--no-psqlrc"_s,
                     u"--host=127.0.0.1"_s,
                     u"--port="_s + QString::number(instance.port),
                     u"--username="_s + instance.managedUsername,
                     u"--dbname=postgres"_s,
                     u"--no-password"_s,
                     u"--tuples-only"_s,
                     u"--no-align"_s,
                     u"--field-separator=\t"_s,
                     u"--set=ON_ERROR_STOP=1"_s};
    } else {
        // Read again for every statement: preparing a destination switches it to a new account.
        arguments = ServiceDatabaseCredentials::mysqlArguments(instance, root);
        arguments << u"--batch"_s << u"--raw"_s << u"--skip-column-names"_s << u"--binary-mode"_s
                  << u"--local-infile=0"_s;
    }
    ProcessRunner::Request request{.executable = client,
                                   .arguments = arguments,
                                   .removingEnvironment = {u"PGPASSWORD"_s, u"PGPASSFILE"_s, u"MYSQL_PWD"_s},
                                   .timeout = 120,
                                   .outputLimit = 32'000'000,
                                   .standardInput = (sql + u";\n"_s).toUtf8()};
    QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
    const ProcessResult result = co_await std::move(running);
    if (result.exitCode != 0 || result.signal != 0) {
        throw statementError(result, instance.kind);
    }
    co_return result.stdout.trimmed();
}

} // namespace

ExternalDatabaseHandoffTarget ExternalDatabaseHandoffTarget::managed(ServiceInstance instance, DataRoot root,
                                                                     QString client, CancellationToken cancel)
{
    Query query = [instance, root, client, cancel](QString sql) {
        return runStatement(std::move(sql), instance, root, client, cancel);
    };
    return ExternalDatabaseHandoffTarget{std::move(instance), std::move(root), std::move(query)};
}

} // namespace kiv
