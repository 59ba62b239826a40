#include "core/services/registry/ServiceManager.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv {

namespace {

const QString notReady = QStringLiteral(
    "Start this service and install its native command-line client before opening a terminal.");

std::optional<QString> clientName(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::mysql:
        return QStringLiteral("mysql");
    case ServiceKind::mariaDB:
        return QStringLiteral("mariadb");
    case ServiceKind::postgresql:
        return QStringLiteral("psql");
    case ServiceKind::mongodb:
        return QStringLiteral("mongosh");
    case ServiceKind::redis:
        return QStringLiteral("redis-cli");
    case ServiceKind::valkey:
        return QStringLiteral("valkey-cli");
    default:
        return std::nullopt;
    }
}

/// The text in apostrophes, each apostrophe inside written as '\''.
QString quoted(const QString &text)
{
    QString inner = text;
    inner.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

/// Checks in the background that `client` belongs to the verified signed package of `server`.
void verifyClient(const ServiceEngineSource *engines, const std::optional<QString> &server, ServiceKind kind,
                  const QString &client)
{
    if (server) {
        const QString path = standardizedPath(*server);
        const QString bin = parentPath(path);
        const QString payload = parentPath(bin);
        if (lastPathComponent(bin) == u"bin" && lastPathComponent(payload) == u"payload") {
            const QString packageID = lastPathComponent(parentPath(payload));
            const auto runtime = engines->installedPackage(packageID, kind, true);
            if (runtime && standardizedPath(runtime->executable()) == path) {
                for (const auto &[name, tool] : runtime->clients()) {
                    if (tool == client) {
                        return;
                    }
                }
                throw KIVError(
                    QStringLiteral("This client does not belong to the selected service package."));
            }
        }
    }
    if (kind == ServiceKind::mongodb) {
        const auto shell =
            engines->installed(ServiceKind::mongodb, QStringLiteral("Default"), std::nullopt, true);
        const auto clients = shell ? shell->clients() : std::map<QString, QString>{};
        const auto found = clients.find(QStringLiteral("mongosh"));
        if (found == clients.end() || found->second != client) {
            throw KIVError(QStringLiteral("Download the signed MongoDB client before opening Terminal."));
        }
    }
}

} // namespace

std::optional<QString> ServiceManager::clientExecutable(const ServiceInstance &instance) const
{
    const std::optional<QString> server = executable(instance);
    const std::optional<QString> name = clientName(instance.kind);
    if (!server || !name) {
        return std::nullopt;
    }
    if (const auto runtime = signedRuntime(instance)) {
        const auto clients = runtime->clients();
        const auto found = clients.find(*name);
        return found == clients.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    if (instance.kind == ServiceKind::mongodb) {
        const auto shell = m_context.engines->installed(ServiceKind::mongodb, QStringLiteral("Default"),
                                                        std::nullopt, false);
        const auto clients = shell ? shell->clients() : std::map<QString, QString>{};
        const auto found = clients.find(QStringLiteral("mongosh"));
        return found == clients.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    const QString beside = QFileInfo(*server).absolutePath() + u'/' + *name;
    return KIVPaths::isIndependentExecutable(beside) ? std::optional<QString>(beside) : std::nullopt;
}

QCoro::Task<> ServiceManager::installClient(ServiceKind kind, CancellationToken cancel)
{
    if (kind != ServiceKind::mongodb) {
        throw KIVError(
            QStringLiteral("This client is included with its service runtime. Install that runtime first."));
    }
    ServiceEngineSource *engines = m_context.engines;
    QPointer<ServiceManager> self(this);
    const QString selector = QStringLiteral("Default");
    auto lookingUp = [engines, selector, cancel] {
        cancel.throwIfCancelled();
        return engines->installed(ServiceKind::mongodb, selector, std::nullopt, true);
    };
    std::optional<PrebuiltServiceDownload::InstalledRuntime> shell =
        co_await runInBackground(std::move(lookingUp));
    if (!self) {
        throw CancellationError();
    }
    if (!shell) {
        // The shell comes only from the signed MongoDB package: the catalogue proves the archive.
        const PrebuiltServiceDownload::Catalog catalog = co_await engines->catalog(cancel);
        if (!self) {
            throw CancellationError();
        }
        PrebuiltServiceDownload::Package package =
            PrebuiltServiceDownload::select(ServiceKind::mongodb, selector, std::nullopt, catalog);
        shell = co_await engines->download(std::move(package), catalog, {}, cancel);
        if (!self) {
            throw CancellationError();
        }
    }
    if (!shell->clients().contains(QStringLiteral("mongosh"))) {
        throw KIVError(
            QStringLiteral("The signed MongoDB package does not contain its command-line client."));
    }
}

QCoro::Task<QString> ServiceManager::clientCommand(ServiceInstance instance, CancellationToken cancel)
{
    const auto current = [this, &instance]() -> std::optional<QString> {
        const ServiceInstance *registered = find(instance.id);
        if (!registered || *registered != instance || !status(instance.id).isRunning()) {
            return std::nullopt;
        }
        return clientExecutable(instance);
    };
    const std::optional<QString> client = current();
    if (!client) {
        throw KIVError(notReady);
    }
    const std::optional<QString> server = executable(instance);
    const ServiceEngineSource *engines = m_context.engines;
    QPointer<ServiceManager> self(this);
    auto verifying = [engines, server, kind = instance.kind, path = *client] {
        verifyClient(engines, server, kind, path);
    };
    co_await runInBackground(std::move(verifying));
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (current() != client) {
        throw KIVError(
            QStringLiteral("The service changed while its client was being checked. Open the client again."));
    }

    std::map<QString, QString> environment;
    QStringList arguments;
    const QString port = QString::number(instance.port);
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        environment[QStringLiteral("MYSQL_TEST_LOGIN_FILE")] = QStringLiteral("/dev/null");
        arguments = ServiceDatabaseCredentials::mysqlArguments(instance, m_context.root);
        break;
    case ServiceKind::postgresql:
        environment = PostgresRuntimeEnvironment::forExecutable(*client);
        environment[QStringLiteral("PGHOST")] = QStringLiteral("127.0.0.1");
        environment[QStringLiteral("PGPORT")] = port;
        environment[QStringLiteral("PGUSER")] = instance.managedUsername;
        environment[QStringLiteral("PGDATABASE")] = QStringLiteral("postgres");
        environment[QStringLiteral("PGPASSFILE")] = ServiceLaunch::emptyPasswordFile();
        environment[QStringLiteral("PGSERVICEFILE")] = QStringLiteral("/dev/null");
        arguments = {QStringLiteral("-X"), QStringLiteral("--no-password")};
        break;
    case ServiceKind::mongodb:
        arguments = {QStringLiteral("--norc"), connectionURL(instance)};
        break;
    default:
        arguments = {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port};
        break;
    }

    // bash, not zsh: every Linux desktop has it, and the script sets up nothing shell-specific.
    QString script =
        QStringLiteral("#!/bin/bash\nunset PGPASSWORD PGSERVICE PGHOSTADDR PGOPTIONS MYSQL_PWD MYSQL_HOST "
                       "MYSQL_TCP_PORT MYSQL_UNIX_PORT REDISCLI_AUTH\n");
    for (const auto &[name, value] : environment) {
        script += QStringLiteral("export ") + name + u'=' + quoted(value) + u'\n';
    }
    script += QStringLiteral("exec ") + quoted(*client);
    for (const QString &argument : arguments) {
        script += u' ' + quoted(argument);
    }
    script += u'\n';
    const QString folder = KIVPaths::ensureDirectory(m_context.root.terminal());
    const QString path =
        folder + QStringLiteral("/service-") + StoredJson::uuid(instance.id) + QStringLiteral(".command");
    FileCommit::writeAtomically(path, script.toUtf8(), 0700);
    co_return path;
}

} // namespace kiv
