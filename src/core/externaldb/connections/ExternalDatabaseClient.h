#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/ProcessResult.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/packages/services/PrebuiltServiceInstallation.h"
#include "core/services/engines/ServicePackageExecutionIdentity.h"

namespace kiv {

/// The one way to run the own command-line client tools of a database server KIV does not
/// manage. The password reaches a tool only through a private credential file that lives for
/// one run; it is never on a command line or in an environment, and never in returned errors.
namespace ExternalDatabaseClient {

/// Client tools of each engine, in preference order; empty for other kinds.
QStringList supportedTools(ServiceKind kind);
/// `psql`, `mariadb` or `mysql`.
QString mainTool(ServiceKind kind);

/// The tie of client tools to one checked server program for the length of an operation.
struct VerifiedRuntime
{
    ServiceKind kind = ServiceKind::mysql;
    QString executable;
    std::map<QString, QString> clients; ///< tool name -> absolute path
    /// Present when the program is a signed package: its file states at the check.
    std::optional<ServicePackageExecutionIdentity::Fingerprint> fingerprint;
    std::optional<PrebuiltServiceDownload::InstalledRuntime> package;
    QString servicesRoot;

    /// The tool's path, after checking that the package (if any) is unchanged and the tool is
    /// still an independent executable. Throws KIVError.
    QString tool(const QString &name, ServiceKind kind) const;
};

/// Ties `executable` to its client tools: a signed package installed under `servicesRoot`,
/// checked file by file, or the folder of an existing installation. Throws KIVError.
QCoro::Task<VerifiedRuntime> verifiedRuntime(QString executable, ServiceKind kind, QString servicesRoot,
                                             PrebuiltServiceDownload::Configuration configuration,
                                             CancellationToken cancel = {});

/// A client tool found for a connection; `runtime` is set when it belongs to a signed package,
/// which must then be verified before the tool runs.
struct ResolvedTool
{
    QString path;
    std::optional<PrebuiltServiceDownload::InstalledRuntime> runtime;
};

/// Where the search for client tools looks besides the data root; tests point these elsewhere.
struct SearchPlaces
{
    QString home;
    QStringList homebrewPrefixes;
    QString applications;       ///< the folder holding other tools' application folders ("/Applications")
    QString postgresReleases;   ///< the system's folder of PostgreSQL releases, one sub-folder each
    QStringList systemPrograms; ///< the system's common program folders, searched last

    static SearchPlaces standard();
};

/// The client tool `tool` for `connection`: the stopped installation's own, a signed package's,
/// or the best among other tools' and the system's installations. Throws KIVError.
ResolvedTool resolvedTool(const QString &tool, const ExternalDatabaseConnection &connection,
                          const QString &servicesRoot,
                          const PrebuiltServiceDownload::Configuration &configuration,
                          const SearchPlaces &places = SearchPlaces::standard());
/// Whether the engine's main tool can be found for the connection.
bool isAvailable(const ExternalDatabaseConnection &connection, const QString &servicesRoot,
                 const PrebuiltServiceDownload::Configuration &configuration);
/// The version choice to preselect when a managed runtime is installed for the connection.
QString recommendedRuntimeVersion(const ExternalDatabaseConnection &connection);

/// What a client run needs besides the connection.
struct Context
{
    QString servicesRoot;
    PrebuiltServiceDownload::Configuration configuration;
    SearchPlaces places = SearchPlaces::standard();
};

/// Refuses a password no credential file can carry whole (a NUL character, more than 8,192 bytes).
void requireSupportedPassword(const QString &password);
/// Runs one client tool against the connection's server. Returns the result whatever the exit
/// status, with standard error cleaned of the password and the credential file's path.
QCoro::Task<ProcessResult> invoke(QString toolName, ExternalDatabaseConnection connection, QString password,
                                  Context context, QStringList arguments, std::optional<QByteArray> input,
                                  double timeout, std::optional<VerifiedRuntime> runtime,
                                  CancellationToken cancel = {});
/// `invoke` for a dump program whose standard output goes into `output`, a pipe's write end
/// that is closed here once the program has started (or could not be), instead of being kept.
QCoro::Task<ProcessResult> invokeInto(QString toolName, ExternalDatabaseConnection connection,
                                      QString password, Context context, QStringList arguments,
                                      std::shared_ptr<FileDescriptor> output, double timeout,
                                      CancellationToken cancel = {});
/// Runs one SQL statement and returns its output trimmed.
QCoro::Task<QString> query(QString sql, ExternalDatabaseConnection connection, QString password,
                           Context context, double timeout, std::optional<VerifiedRuntime> runtime,
                           CancellationToken cancel = {});
/// Signs in, reads the server version and lists the databases the account may use.
QCoro::Task<ExternalDatabaseProbe> test(ExternalDatabaseConnection connection, QString password,
                                        Context context, CancellationToken cancel = {});

/// The options of a statement run by the main tool: rows only, unaligned, stopping at the first error.
QStringList readingOptions(ServiceKind kind);
/// The one sentence for a server that refused the user name or password.
QString signInRefusal(ServiceKind kind);
/// Caller options a tool accepts. Throws KIVError for anything else.
void validateArguments(const QStringList &arguments, const QString &toolName, ServiceKind kind);
/// A tool's error text as the user may see it: a refused sign-in becomes one sentence, the
/// credential paths and the password are taken out.
QString diagnostic(const QString &message, const ExternalDatabaseConnection &connection,
                   const QString &password, const QStringList &credentialPaths);
/// Every written form of a non-empty password replaced by "[redacted]".
QString redact(const QString &text, const QString &password);

/// The text of the private credential file of a run.
QByteArray credentialText(ServiceKind kind, const QString &password);

} // namespace ExternalDatabaseClient
} // namespace kiv
