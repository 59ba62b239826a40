#include "core/externaldb/connections/ExternalDatabaseClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <QUuid>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"

namespace kiv::ExternalDatabaseClient {

using namespace Qt::StringLiterals;

namespace {

const QString signInRefused =
    QStringLiteral("Couldn’t sign in to %1. Check your username and password, then try again.");
const QString privateCredentials = QStringLiteral("[private connection credentials]");
constexpr qsizetype largestPassword = 8'192;
constexpr qsizetype largestInput = 8'192;
constexpr std::int64_t outputLimit = 2'000'000;

const std::set<QString> &removedEnvironment()
{
    static const std::set<QString> names = {
        u"MYSQL_PWD"_s,
        u"MYSQL_HOST"_s,
        u"MYSQL_TCP_PORT"_s,
        u"MYSQL_UNIX_PORT"_s,
        u"MYSQL_HOME"_s,
        u"MARIADB_HOME"_s,
        u"MYSQL_GROUP_SUFFIX"_s,
        u"MYSQL_TEST_LOGIN_FILE"_s,
        u"PGPASSWORD"_s,
        u"PGPASSFILE"_s,
        u"PGSERVICE"_s,
        u"PGSERVICEFILE"_s,
        u"PGSYSCONFDIR"_s,
        u"PGHOST"_s,
        u"PGHOSTADDR"_s,
        u"PGPORT"_s,
        u"PGDATABASE"_s,
        u"PGUSER"_s,
        u"PGOPTIONS"_s,
        u"PGAPPNAME"_s,
        u"PGSSLMODE"_s,
        u"PGREQUIRESSL"_s,
        u"PGSSLROOTCERT"_s,
        u"PGSSLCERT"_s,
        u"PGSSLKEY"_s,
        u"PGSSLCRL"_s,
        u"PGSSLCRLDIR"_s,
        u"PGCHANNELBINDING"_s,
        u"PGTARGETSESSIONATTRS"_s,
        u"PGLOADBALANCEHOSTS"_s,
        u"PSQLRC"_s,
    };
    return names;
}

const QStringList &acceptedOptions()
{
    static const QStringList options = {
        u"--tuples-only"_s,
        u"--no-align"_s,
        u"--batch"_s,
        u"--raw"_s,
        u"--skip-column-names"_s,
        u"--binary-mode"_s,
        u"--local-infile=0"_s,
        u"--single-transaction"_s,
        u"--routines"_s,
        u"--events"_s,
        u"--triggers"_s,
        u"--hex-blob"_s,
        u"--skip-lock-tables"_s,
        u"--no-tablespaces"_s,
        u"--set-gtid-purged=OFF"_s,
        u"--format=custom"_s,
        u"--databases"_s,
        u"--set=ON_ERROR_STOP=1"_s,
        u"--field-separator=\t"_s,
    };
    return options;
}

QString postgresEscaped(const QString &password)
{
    QString text = password;
    text.replace(u'\\', u"\\\\"_s);
    text.replace(u':', u"\\:"_s);
    return text;
}

QString mysqlEscaped(const QString &password)
{
    QString text = password;
    text.replace(u'\\', u"\\\\"_s);
    text.replace(u'"', u"\\\""_s);
    text.replace(u'\n', u"\\n"_s);
    text.replace(u'\r', u"\\r"_s);
    text.replace(u'\t', u"\\t"_s);
    return text;
}

bool isDumpTool(const QString &tool)
{
    return tool == u"mysqldump"_s || tool == u"mariadb-dump"_s;
}

bool isShellTool(const QString &tool)
{
    return tool == u"mysql"_s || tool == u"mariadb"_s;
}

/// A private folder holding the credential file of one run; removed with everything in it when
/// the run ends, whichever way. It lies in the session's runtime folder when there is one, so the
/// password is never written to a disk and what a killed app leaves goes at logout.
class CredentialFile
{
public:
    CredentialFile(const ExternalDatabaseConnection &connection, const QString &password)
    {
        m_directory = KIVPaths::sessionTemporary() + u"/KIV-Database-"_s +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        if (::mkdir(QFile::encodeName(m_directory).constData(), 0700) != 0) {
            throw KIVError(u"Private credentials for this connection could not be prepared. Try again."_s);
        }
        try {
            const bool postgres = connection.kind == ServiceKind::postgresql;
            m_file = m_directory + (postgres ? u"/pgpass"_s : u"/client.cnf"_s);
            if (postgres && (password.contains(u'\n') || password.contains(u'\r'))) {
                throw KIVError(u"PostgreSQL passfiles do not support passwords containing newlines."_s);
            }
            const QByteArray text = credentialText(connection.kind, password);
            const FileDescriptor file(::open(QFile::encodeName(m_file).constData(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file.isOpen()) {
                throw KIVError(u"A private database credential file could not be created."_s);
            }
            qsizetype written = 0;
            while (written < text.size()) {
                const ssize_t count = ::write(file.get(), text.constData() + written, text.size() - written);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count <= 0) {
                    throw std::runtime_error("write");
                }
                written += count;
            }
        } catch (const KIVError &) {
            remove();
            throw;
        } catch (...) {
            remove();
            throw KIVError(u"Private credentials for this connection could not be prepared. Try again."_s);
        }
    }
    ~CredentialFile() { remove(); }
    CredentialFile(const CredentialFile &) = delete;
    CredentialFile &operator=(const CredentialFile &) = delete;

    const QString &directory() const { return m_directory; }
    const QString &file() const { return m_file; }

    void remove()
    {
        if (!m_directory.isEmpty()) {
            removeFolderTree(m_directory);
        }
    }

private:
    QString m_directory;
    QString m_file;
};

struct Command
{
    QStringList arguments;
    EnvironmentMap environment;
};

Command command(const QString &toolName, const QString &toolPath,
                const ExternalDatabaseConnection &connection, const QString &credentialFile)
{
    const QString host = connection.host == u"localhost"_s ? u"127.0.0.1"_s : connection.host;
    Command result;
    if (connection.kind == ServiceKind::postgresql) {
        result.arguments << u"--no-password"_s;
        if (toolName == u"psql"_s) {
            result.arguments << u"--no-psqlrc"_s;
        }
        result.environment = {
            {u"PGHOST"_s, connection.usesSocket() ? *connection.socketPath : host},
            {u"PGPORT"_s, QString::number(connection.port)},
            {u"PGUSER"_s, connection.username},
            {u"PGDATABASE"_s, connection.database},
            {u"PGPASSFILE"_s, credentialFile},
            {u"PGSERVICEFILE"_s, u"/dev/null"_s},
            {u"PGCONNECT_TIMEOUT"_s, u"5"_s},
            {u"PGSSLMODE"_s, u"prefer"_s},
            {u"PGAPPNAME"_s, u"KIV"_s},
        };
        for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(toolPath)) {
            result.environment[name] = value;
        }
        return result;
    }
    result.arguments << u"--defaults-file="_s + credentialFile
                     << (connection.usesSocket() ? u"--protocol=SOCKET"_s : u"--protocol=TCP"_s)
                     << u"--host="_s + host << u"--port="_s + QString::number(connection.port)
                     << u"--user="_s + connection.username;
    if (connection.usesSocket()) {
        result.arguments << u"--socket="_s + *connection.socketPath;
    }
    if (isShellTool(toolName)) {
        result.arguments << u"--connect-timeout=5"_s;
        if (!connection.database.isEmpty()) {
            result.arguments << u"--database="_s + connection.database;
        }
    }
    result.environment = {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}};
    return result;
}

QCoro::Task<QString> findTool(QString toolName, ExternalDatabaseConnection connection, Context context,
                              std::optional<VerifiedRuntime> runtime, CancellationToken cancel)
{
    if (runtime) {
        co_return runtime->tool(toolName, connection.kind);
    }
    const ResolvedTool found =
        resolvedTool(toolName, connection, context.servicesRoot, context.configuration, context.places);
    if (!found.runtime) {
        co_return found.path;
    }
    QCoro::Task<VerifiedRuntime> verifying = verifiedRuntime(
        found.runtime->executable(), connection.kind, context.servicesRoot, context.configuration, cancel);
    const VerifiedRuntime verified = co_await std::move(verifying);
    if (verified.tool(toolName, connection.kind) != found.path) {
        throw KIVError(u"The database client changed while it was being checked."_s);
    }
    co_return found.path;
}

} // namespace

QStringList supportedTools(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
        return {u"mysql"_s, u"mysqldump"_s};
    case ServiceKind::mariaDB:
        return {u"mariadb"_s, u"mariadb-dump"_s, u"mysql"_s, u"mysqldump"_s};
    case ServiceKind::postgresql:
        return {u"psql"_s, u"pg_dump"_s, u"pg_restore"_s, u"pg_dumpall"_s};
    default:
        return {};
    }
}

QString mainTool(ServiceKind kind)
{
    if (kind == ServiceKind::postgresql) {
        return u"psql"_s;
    }
    return kind == ServiceKind::mariaDB ? u"mariadb"_s : u"mysql"_s;
}

QByteArray credentialText(ServiceKind kind, const QString &password)
{
    if (kind == ServiceKind::postgresql) {
        return (u"*:*:*:*:"_s + postgresEscaped(password) + u'\n').toUtf8();
    }
    return (u"[client]\npassword=\""_s + mysqlEscaped(password) + u"\"\n"_s).toUtf8();
}

void validateArguments(const QStringList &arguments, const QString &toolName, ServiceKind kind)
{
    const bool mysqlFamily = kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
    bool names = false;
    for (const QString &argument : arguments) {
        if (argument.contains(QChar(0))) {
            throw KIVError(u"Invalid database client option."_s);
        }
        if (names) {
            ExternalDatabaseConnection::validateDatabaseName(argument, false);
            continue;
        }
        if (argument == u"--databases"_s && mysqlFamily && isDumpTool(toolName)) {
            names = true;
            continue;
        }
        if (argument.startsWith(u"--dbname="_s) && kind == ServiceKind::postgresql) {
            ExternalDatabaseConnection::validateDatabaseName(argument.mid(9), false);
            continue;
        }
        if ((argument.startsWith(u"--file="_s) && toolName == u"pg_dump"_s) ||
            (argument.startsWith(u"--result-file="_s) && isDumpTool(toolName))) {
            const QString path = argument.mid(argument.indexOf(u'=') + 1);
            if (!path.startsWith(u'/') || PerceivedText::hasControlCharacter(path)) {
                throw KIVError(u"Choose an absolute path for the database export."_s);
            }
            continue;
        }
        if (!acceptedOptions().contains(argument)) {
            throw KIVError(u"Unsupported database client option."_s);
        }
    }
}

QString redact(const QString &text, const QString &password)
{
    if (password.isEmpty()) {
        return text;
    }
    QStringList candidates = {postgresEscaped(password), mysqlEscaped(password), password};
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QString result = text;
    for (const QString &candidate : candidates) {
        result.replace(candidate, u"[redacted]"_s);
    }
    return result;
}

QStringList readingOptions(ServiceKind kind)
{
    if (kind == ServiceKind::postgresql) {
        return {u"--tuples-only"_s, u"--no-align"_s, u"--field-separator=\t"_s, u"--set=ON_ERROR_STOP=1"_s};
    }
    return {u"--batch"_s, u"--raw"_s, u"--skip-column-names"_s, u"--binary-mode"_s, u"--local-infile=0"_s};
}

QString signInRefusal(ServiceKind kind)
{
    return signInRefused.arg(title(kind));
}

QString diagnostic(const QString &message, const ExternalDatabaseConnection &connection,
                   const QString &password, const QStringList &credentialPaths)
{
    const QString lower = message.toLower();
    if (lower.contains(u"password authentication failed"_s) || lower.contains(u"no password supplied"_s) ||
        lower.contains(u"access denied for user"_s)) {
        return signInRefusal(connection.kind);
    }
    QStringList paths;
    for (const QString &path : credentialPaths) {
        for (const QString &form : {path, canonicalPath(path)}) {
            if (!form.isEmpty() && !paths.contains(form)) {
                paths << form;
            }
        }
    }
    std::stable_sort(paths.begin(), paths.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QString result = message;
    for (const QString &path : paths) {
        result.replace(path, privateCredentials);
    }
    return redact(result, password);
}

void requireSupportedPassword(const QString &password)
{
    if (password.toUtf8().size() > largestPassword || password.contains(QChar(0))) {
        throw KIVError(u"This database password is not supported."_s);
    }
}

namespace {

QCoro::Task<ProcessResult> invokeWith(QString toolName, ExternalDatabaseConnection connection,
                                      QString password, Context context, QStringList arguments,
                                      std::optional<QByteArray> input, std::shared_ptr<FileDescriptor> output,
                                      double timeout, std::optional<VerifiedRuntime> runtime,
                                      CancellationToken cancel)
{
    // A local, not the parameter: a failure before the program starts closes it at once, so the
    // pipe's reader sees the end instead of waiting for this frame to go.
    std::shared_ptr<FileDescriptor> outputEnd = std::move(output);
    connection.validate();
    requireSupportedPassword(password);
    validateArguments(arguments, toolName, connection.kind);
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
    QCoro::Task<QString> finding = findTool(toolName, connection, context, runtime, cancel);
    const QString tool = co_await std::move(finding);
    CredentialFile credentials(connection, password);
    const QStringList credentialPaths = {credentials.directory(), credentials.file()};
    Command built = command(toolName, tool, connection, credentials.file());
    std::optional<ProcessResult> result;
    std::optional<QString> failure;
    try {
        if (input && input->size() > largestInput) {
            throw KIVError(u"Command input exceeds the 8 KB limit."_s);
        }
        ProcessRunner::Request request{
            .executable = tool,
            .arguments = built.arguments + arguments,
            .directory = std::nullopt,
            .environment = built.environment,
            .removingEnvironment = removedEnvironment(),
            .timeout = std::clamp(timeout, 0.05, 1'800.0),
            .outputLimit = outputLimit,
            .standardInput = input,
            .standardOutputPipe = std::move(outputEnd),
            .onOutput = {},
        };
        // The names the run sets again must not be removed after they were set.
        for (const auto &[name, value] : built.environment) {
            request.removingEnvironment.erase(name);
        }
        QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
        result = co_await std::move(running);
    } catch (const CancellationError &) {
        credentials.remove();
        throw CancellationError();
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    credentials.remove();
    if (failure) {
        throw KIVError(diagnostic(*failure, connection, password, credentialPaths));
    }
    result->stderr = diagnostic(result->stderr, connection, password, credentialPaths);
    co_return std::move(*result);
}

} // namespace

QCoro::Task<ProcessResult> invoke(QString toolName, ExternalDatabaseConnection connection, QString password,
                                  Context context, QStringList arguments, std::optional<QByteArray> input,
                                  double timeout, std::optional<VerifiedRuntime> runtime,
                                  CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running = invokeWith(
        std::move(toolName), std::move(connection), std::move(password), std::move(context),
        std::move(arguments), std::move(input), {}, timeout, std::move(runtime), std::move(cancel));
    co_return co_await std::move(running);
}

QCoro::Task<ProcessResult> invokeInto(QString toolName, ExternalDatabaseConnection connection,
                                      QString password, Context context, QStringList arguments,
                                      std::shared_ptr<FileDescriptor> output, double timeout,
                                      CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running = invokeWith(
        std::move(toolName), std::move(connection), std::move(password), std::move(context),
        std::move(arguments), std::nullopt, std::move(output), timeout, std::nullopt, std::move(cancel));
    co_return co_await std::move(running);
}

QCoro::Task<QString> query(QString sql, ExternalDatabaseConnection connection, QString password,
                           Context context, double timeout, std::optional<VerifiedRuntime> runtime,
                           CancellationToken cancel)
{
    const ServiceKind kind = connection.kind;
    QCoro::Task<ProcessResult> running =
        invoke(mainTool(kind), std::move(connection), std::move(password), std::move(context),
               readingOptions(kind), (sql + u";\n"_s).toUtf8(), timeout, std::move(runtime), cancel);
    const ProcessResult result = co_await std::move(running);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

namespace {

/// The first question a test asks the server. A client that fails to reach the server or to sign
/// in says what to do, its own words on the lines below as the details; a refused password
/// already has its sentence.
QCoro::Task<QString> firstQuery(QString sql, ExternalDatabaseConnection connection, QString password,
                                Context context, CancellationToken cancel)
{
    const ServiceKind kind = connection.kind;
    const QString unreachable =
        u"KIV couldn’t connect to %1 at %2. Start the server if it is stopped, "
        u"and check its address, username, and password."_s.arg(title(kind), connection.endpoint());
    QCoro::Task<ProcessResult> running =
        invoke(mainTool(kind), std::move(connection), std::move(password), std::move(context),
               readingOptions(kind), (sql + u";\n"_s).toUtf8(), 30, std::nullopt, cancel);
    const ProcessResult result = co_await std::move(running);
    try {
        result.requireSuccess();
    } catch (const KIVError &error) {
        if (error.message() == signInRefusal(kind)) {
            throw;
        }
        throw KIVError(unreachable + u'\n' + error.message());
    }
    co_return result.stdout.trimmed();
}

} // namespace

QCoro::Task<ExternalDatabaseProbe> test(ExternalDatabaseConnection connection, QString password,
                                        Context context, CancellationToken cancel)
{
    const bool postgres = connection.kind == ServiceKind::postgresql;
    const QString versionSQL = postgres ? u"SHOW server_version"_s : u"SELECT VERSION()"_s;
    const QString listSQL =
        postgres ? u"SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate AND datname <> "
                   u"'postgres' AND has_database_privilege(datname, 'CONNECT') ORDER BY datname"_s
                 : u"SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME NOT IN "
                   u"('mysql','sys','performance_schema','information_schema') ORDER BY SCHEMA_NAME"_s;
    QCoro::Task<QString> versionQuery = firstQuery(versionSQL, connection, password, context, cancel);
    const QString version = co_await std::move(versionQuery);
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
    QCoro::Task<QString> listQuery = query(listSQL, connection, password, context, 30, std::nullopt, cancel);
    const QString list = co_await std::move(listQuery);
    if (version.isEmpty() || version.toUtf8().size() > 512) {
        throw KIVError(u"The server did not return a recognizable database version."_s);
    }
    ExternalDatabaseProbe probe{.version = version, .databases = {}};
    for (const QString &line : list.split(u'\n', Qt::SkipEmptyParts)) {
        probe.databases << line;
    }
    co_return probe;
}

} // namespace kiv::ExternalDatabaseClient
