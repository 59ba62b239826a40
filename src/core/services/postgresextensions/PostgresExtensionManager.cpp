#include "core/services/postgresextensions/PostgresExtensionManager.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/services/ServicePackageFiles.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServicePackageExecutionIdentity.h"
#include "core/services/processes/PostgresRoles.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

struct PostgresVerifiedQueryClient
{
    QString server;
    QString client;
    /// Present when the server lives in a signed package: later queries only compare file states.
    std::optional<ServicePackageExecutionIdentity> identity;
};

namespace {

const QString notCurrent = u"Choose a current KIV PostgreSQL instance."_s;

std::optional<QString> optionalText(const nlohmann::json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->get<QString>();
}

/// Checks `psql` beside `server` (off the main thread): a server inside a signed package must run
/// that package's own, unchanged client; the full file check runs once per operation.
std::shared_ptr<const PostgresVerifiedQueryClient>
verifiedClient(std::shared_ptr<const PostgresVerifiedQueryClient> cached, QString server, QString psql,
               QString root, const ServiceEngineSource *engines, CancellationToken cancel)
{
    using Client = PostgresVerifiedQueryClient;
    if (cached && cached->server == server && cached->client == psql) {
        if (cached->identity) {
            cached->identity->requireUnchanged(
                u"The service package changed during this operation. Its client was not run. Try again."_s);
        }
        return cached;
    }
    const QString standard = QDir::cleanPath(server);
    const QFileInfo bin(QFileInfo(standard).path());
    const QFileInfo payload(bin.path());
    if (bin.fileName() != u"bin"_s || payload.fileName() != u"payload"_s || !engines) {
        return std::make_shared<const Client>(Client{server, psql, std::nullopt});
    }
    const QString packageID = QFileInfo(payload.path()).fileName();
    const auto first = engines->installedPackage(packageID, ServiceKind::postgresql, false);
    if (!first || QDir::cleanPath(first->executable()) != standard) {
        return std::make_shared<const Client>(Client{server, psql, std::nullopt});
    }
    const std::map<QString, QString> clients = first->clients();
    const auto own = clients.find(u"psql"_s);
    if (own == clients.end() || QDir::cleanPath(own->second) != QDir::cleanPath(psql)) {
        throw KIVError(u"This PostgreSQL client does not belong to the selected service package."_s);
    }
    const auto second = engines->installedPackage(first->package.id, ServiceKind::postgresql, false);
    if (!second || second->package != first->package || second->root != first->root) {
        throw KIVError(u"The service package changed before its client could be checked."_s);
    }
    cancel.throwIfCancelled();
    ServicePackageExecutionIdentity identity(*second, root);
    ServicePackageFiles::verify(second->root, second->package, cancel);
    ServicePackageFiles::validateEntrypoints(second->root, second->package);
    identity.requireUnchanged(
        u"The service package changed while its client was being checked. Try again."_s);
    return std::make_shared<const Client>(Client{server, psql, std::move(identity)});
}

} // namespace

PostgresExtensionManager::PostgresExtensionManager(ServiceManager *services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{}

PostgresExtensionManager::~PostgresExtensionManager() = default;

void PostgresExtensionManager::validateDatabase(const QString &name)
{
    static const QRegularExpression pattern(u"^[A-Za-z_][A-Za-z0-9_$-]{0,62}$"_s);
    if (!pattern.match(name).hasMatch()) {
        throw KIVError(
            u"Choose a database name containing letters, digits, underscores, dollar signs or hyphens. "
            u"Connection strings are not accepted."_s);
    }
}

void PostgresExtensionManager::validateVersion(const QString &version)
{
    static const QRegularExpression pattern(u"^[A-Za-z0-9][A-Za-z0-9_.+-]{0,63}$"_s);
    if (!pattern.match(version).hasMatch()) {
        throw KIVError(u"The extension package returned an unsupported version identifier."_s);
    }
}

void PostgresExtensionManager::validate(const ServiceInstance &instance, bool running) const
{
    if (instance.kind != ServiceKind::postgresql) {
        throw KIVError(notCurrent);
    }
    const std::vector<ServiceInstance> &registered = m_services->instances();
    const auto current = std::find_if(registered.begin(), registered.end(),
                                      [&](const ServiceInstance &other) { return other.id == instance.id; });
    if (current == registered.end() || !(*current == instance)) {
        throw KIVError(notCurrent);
    }
    if (running) {
        const auto status = m_services->statuses().find(instance.id);
        if (status == m_services->statuses().end() || !status->second.isRunning()) {
            throw KIVError(u"Start PostgreSQL to inspect or enable extensions in a database."_s);
        }
    }
}

bool PostgresExtensionManager::binariesAvailable(PostgresExtensionKind kind,
                                                 const ServiceInstance &instance) const
{
    if (instance.kind != ServiceKind::postgresql) {
        return false;
    }
    const auto runtime = m_services->signedRuntime(instance);
    if (!runtime) {
        return false;
    }
    const QStringList carried = runtime->package.postgresExtensions.value_or(QStringList());
    for (const PostgresExtensionKind needed : dependencies(kind)) {
        if (!carried.contains(extensionName(needed))) {
            return false;
        }
    }
    return true;
}

QCoro::Task<QString> PostgresExtensionManager::query(QString sql, QString database, ServiceInstance instance,
                                                     CancellationToken cancel)
{
    QPointer<PostgresExtensionManager> self(this);
    const std::optional<QString> server = m_services->executable(instance);
    if (!server) {
        throw KIVError(u"The PostgreSQL client is unavailable."_s);
    }
    const QString psql = QFileInfo(*server).path() + u"/psql"_s;
    auto checking = [cached = m_verifiedQueryClient, server = *server, psql, root = m_services->root().path(),
                     engines = m_services->engines(),
                     cancel] { return verifiedClient(cached, server, psql, root, engines, cancel); };
    std::shared_ptr<const PostgresVerifiedQueryClient> client = co_await runInBackground(std::move(checking));
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    validate(instance, true);
    if (m_services->executable(instance) != server) {
        throw KIVError(u"The PostgreSQL service changed while its client was being checked. Try again."_s);
    }
    m_verifiedQueryClient = client;

    ProcessRunner::Request request{.executable = psql,
                                   .arguments = {u"-X"_s, u"--no-password"_s, u"--tuples-only"_s,
                                                 u"--no-align"_s, u"--set"_s, u"ON_ERROR_STOP=1"_s,
                                                 u"--command"_s, sql},
                                   .timeout = 90,
                                   .outputLimit = 2'000'000};
    // Extensions are the superuser's work: over the private socket.
    request.environment = PostgresRoles::superuserLogin(instance);
    request.environment.insert({{u"PGDATABASE"_s, database},
                                {u"PGCONNECT_TIMEOUT"_s, u"5"_s},
                                {u"PGPASSFILE"_s, ServiceLaunch::emptyPasswordFile()},
                                {u"PGSERVICEFILE"_s, u"/dev/null"_s},
                                {u"PGOPTIONS"_s, u"-c statement_timeout=60000 -c lock_timeout=5000"_s}});
    for (const auto &[name, value] : PostgresRuntimeEnvironment::forExecutable(psql)) {
        request.environment[name] = value;
    }
    request.removingEnvironment = {u"PGSERVICE"_s, u"PGPASSWORD"_s, u"PGHOSTADDR"_s};
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

void PostgresExtensionManager::setBusy(bool busy, QString operation)
{
    if (!busy) {
        m_verifiedQueryClient.reset();
    }
    m_operation = std::move(operation);
    m_isBusy = busy;
    Q_EMIT changed();
}

void PostgresExtensionManager::requireIdle() const
{
    if (m_isBusy) {
        throw KIVError(u"A PostgreSQL extension operation is already running."_s);
    }
}

QCoro::Task<> PostgresExtensionManager::enable(PostgresExtensionKind kind, ServiceInstance instance,
                                               QString database, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_services->root().path());
    requireIdle();
    validate(instance, true);
    validateDatabase(database);
    QStringList statements;
    for (const PostgresExtensionKind needed : dependencies(kind)) {
        statements << u"CREATE EXTENSION IF NOT EXISTS \""_s + extensionName(needed) + u'"';
    }
    QString operation = u"Enabling "_s + title(kind) + u" in "_s + database + u"…"_s;
    QString script = u"BEGIN; "_s + statements.join(u"; "_s) + u"; COMMIT"_s;
    QCoro::Task<> enabling = change(std::move(operation), std::move(script), instance, database, cancel);
    co_await std::move(enabling);
}

QCoro::Task<> PostgresExtensionManager::change(QString operation, QString script, ServiceInstance instance,
                                               QString database, CancellationToken cancel)
{
    setBusy(true, std::move(operation));
    QPointer<PostgresExtensionManager> self(this);
    std::exception_ptr failure;
    try {
        co_await query(script, database, instance, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    setBusy(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_await refresh(instance, database, cancel);
}

QCoro::Task<PostgresExtensionReview>
PostgresExtensionManager::review(PostgresExtensionChange change, PostgresExtensionKind kind,
                                 ServiceInstance instance, QString database, CancellationToken cancel)
{
    requireIdle();
    validate(instance, true);
    validateDatabase(database);
    setBusy(true, u"Checking "_s + title(kind) + u"…"_s);
    QPointer<PostgresExtensionManager> self(this);
    const QString name = extensionName(kind);
    std::exception_ptr failure;
    PostgresExtensionReview result;
    try {
        const QString installed =
            co_await query(u"SELECT extversion FROM pg_extension WHERE extname='"_s + name + u"'"_s, database,
                           instance, cancel);
        if (installed.isEmpty()) {
            throw KIVError(
                u"This extension is no longer enabled in the selected database. Refresh its status."_s);
        }
        validateVersion(installed);
        std::optional<QString> target;
        if (change == PostgresExtensionChange::update) {
            const QString offered = co_await query(
                u"SELECT default_version FROM pg_available_extensions WHERE name='"_s + name + u"'"_s,
                database, instance, cancel);
            validateVersion(offered);
            if (offered == installed) {
                throw KIVError(
                    u"This database already uses the installed extension package's current version."_s);
            }
            const QString path = co_await query(u"SELECT path FROM pg_extension_update_paths('"_s + name +
                                                    u"') WHERE source='"_s + installed + u"' AND target='"_s +
                                                    offered + u"'"_s,
                                                database, instance, cancel);
            if (path.isEmpty()) {
                throw KIVError(u"The installed package does not provide an update path from "_s + installed +
                               u" to "_s + offered +
                               u". Install a compatible package before updating this database."_s);
            }
            target = offered;
        }
        if (!self) {
            throw CancellationError();
        }
        validate(instance, true);
        cancel.throwIfCancelled();
        result =
            PostgresExtensionReview{QUuid::createUuid(), instance, database, kind, change, installed, target};
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        setBusy(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

QCoro::Task<> PostgresExtensionManager::apply(PostgresExtensionReview review, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_services->root().path());
    requireIdle();
    validate(review.instance, true);
    validateDatabase(review.database);
    validateVersion(review.installedVersion);
    const QString name = extensionName(review.kind);
    QString operation;
    QString statement;
    if (review.change == PostgresExtensionChange::remove) {
        operation = u"Removing "_s + title(review.kind) + u"…"_s;
        // RESTRICT: PostgreSQL refuses while anything depends on it; nothing goes along with it.
        statement = u"DROP EXTENSION \""_s + name + u"\" RESTRICT"_s;
    } else {
        operation = u"Updating "_s + title(review.kind) + u"…"_s;
        if (!review.targetVersion) {
            throw KIVError(u"The extension review is incomplete. Review the change again."_s);
        }
        validateVersion(*review.targetVersion);
        statement = u"ALTER EXTENSION \""_s + name + u"\" UPDATE TO '"_s + *review.targetVersion + u"'"_s;
    }
    // The guard runs in the same transaction: a version changed since the review stops it all.
    QString script =
        u"BEGIN;\nDO $kiv$ BEGIN\n  IF (SELECT extversion FROM pg_extension WHERE extname='"_s + name +
        u"') IS DISTINCT FROM '"_s + review.installedVersion +
        u"' THEN\n    RAISE EXCEPTION 'The extension changed after review. Refresh and review it "
        u"again.';\n  "
        u"END IF;\nEND $kiv$;\n"_s +
        statement + u";\nCOMMIT;"_s;
    QCoro::Task<> applying =
        change(std::move(operation), std::move(script), review.instance, review.database, cancel);
    co_await std::move(applying);
}

QCoro::Task<> PostgresExtensionManager::refresh(ServiceInstance instance, QString database,
                                                CancellationToken cancel)
{
    if (m_isBusy) {
        co_return;
    }
    setBusy(true);
    QPointer<PostgresExtensionManager> self(this);
    std::exception_ptr failure;
    try {
        validate(instance, true);
        validateDatabase(database);
        const QString number = co_await query(u"SHOW server_version_num"_s, database, instance, cancel);
        bool isNumber = false;
        const qlonglong version = number.toLongLong(&isNumber);
        if (!isNumber) {
            throw KIVError(u"PostgreSQL did not return a valid server version."_s);
        }
        const QString text = co_await query(u"SELECT json_build_object('databases',(SELECT json_agg(datname "
                                            u"ORDER BY datname) FROM pg_database "
                                            u"WHERE datallowconn AND NOT datistemplate),'extensions',(SELECT "
                                            u"json_agg(json_build_object('name',name,"
                                            u"'available',default_version,'installed',installed_version)) "
                                            u"FROM pg_available_extensions WHERE name "
                                            u"IN ('postgis','pgrouting','vector')))"_s,
                                            database, instance, cancel);
        const QByteArray bytes = text.toUtf8();
        const nlohmann::json document =
            nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
        cancel.throwIfCancelled();
        if (!self) {
            throw CancellationError();
        }
        QStringList databases;
        if (const auto found = document.find("databases"); found != document.end() && !found->is_null()) {
            databases = found->get<QStringList>();
        }
        nlohmann::json entries = nlohmann::json::array();
        if (const auto found = document.find("extensions"); found != document.end() && !found->is_null()) {
            entries = *found;
        }
        std::vector<PostgresExtensionState> states;
        for (const PostgresExtensionKind kind : allPostgresExtensionKinds()) {
            PostgresExtensionState state{kind, std::nullopt, std::nullopt};
            for (const nlohmann::json &entry : entries) {
                if (entry.at("name").get<QString>() == extensionName(kind)) {
                    state.availableVersion = optionalText(entry, "available");
                    state.installedVersion = optionalText(entry, "installed");
                    break;
                }
            }
            states.push_back(std::move(state));
        }
        m_serverMajor = static_cast<int>(version / 10'000);
        m_databases = std::move(databases);
        m_extensions = std::move(states);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        setBusy(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace kiv
