#include "core/services/processes/ServiceReadiness.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceLaunchConfiguration.h"

namespace kiv::ServiceReadiness {

using namespace Qt::StringLiterals;

namespace {
constexpr qint64 largestHealthAnswer = 4'095;
}

bool isHealthy(ServiceKind kind, int status, const QByteArray &body)
{
    if (status != 200 || body.size() > largestHealthAnswer) {
        return false;
    }
    const nlohmann::json answer =
        nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (!answer.is_object()) {
        return false;
    }
    if (kind == ServiceKind::typesense) {
        const auto ok = answer.find("ok");
        return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
    }
    const auto state = answer.find("status");
    return state != answer.end() && state->is_string() && state->get<std::string>() == "available";
}

QCoro::Task<bool> isReady(ServiceInstance instance)
{
    if (instance.kind != ServiceKind::meilisearch && instance.kind != ServiceKind::typesense) {
        co_return true;
    }
    QNetworkAccessManager session;
    session.setProxy(QNetworkProxy::NoProxy);
    session.setCookieJar(nullptr);
    session.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    session.setTransferTimeout(1'000);
    QNetworkRequest request(QUrl(u"http://127.0.0.1:"_s + QString::number(instance.port) + u"/health"_s));
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    std::unique_ptr<QNetworkReply> reply(session.get(request));
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(1'500));
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        reply->abort();
        co_return false;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    co_return isHealthy(instance.kind, status, reply->read(largestHealthAnswer + 1));
}

ProcessRunner::Request postgresQuery(const ServiceInstance &instance, const QString &executable,
                                     const QString &database, const QString &sql)
{
    ProcessRunner::Request request{.timeout = 10, .outputLimit = 100'000};
    request.executable = QFileInfo(executable).absolutePath() + u"/psql"_s;
    request.environment = PostgresRuntimeEnvironment::forExecutable(request.executable);
    request.environment[u"PGHOST"_s] = u"127.0.0.1"_s;
    request.environment[u"PGPORT"_s] = QString::number(instance.port);
    request.environment[u"PGUSER"_s] = instance.managedUsername;
    request.environment[u"PGDATABASE"_s] = database;
    request.environment[u"PGPASSFILE"_s] = ServiceLaunch::emptyPasswordFile();
    request.environment[u"PGSERVICEFILE"_s] = u"/dev/null"_s;
    request.environment[u"PGCONNECT_TIMEOUT"_s] = u"2"_s;
    // The user's own client settings (a service, extra server options) are not KIV's login.
    request.removingEnvironment = {u"PGPASSWORD"_s, u"PGSERVICE"_s, u"PGHOSTADDR"_s, u"PGOPTIONS"_s};
    request.arguments = {u"-X"_s,
                         u"--no-password"_s,
                         u"--tuples-only"_s,
                         u"--no-align"_s,
                         u"--set=ON_ERROR_STOP=1"_s,
                         u"--command"_s,
                         sql};
    return request;
}

QCoro::Task<bool> isSQLReady(ServiceInstance instance, QString executable, DataRoot root)
{
    ProcessRunner::Request request{.timeout = 10, .outputLimit = 100'000};
    const QString bin = QFileInfo(executable).absolutePath();
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        request.executable = bin + (instance.kind == ServiceKind::mysql ? u"/mysql"_s : u"/mariadb"_s);
        try {
            request.arguments = ServiceDatabaseCredentials::mysqlArguments(instance, root);
        } catch (const std::exception &) {
            co_return false;
        }
        request.arguments << u"--connect-timeout=2"_s << u"--batch"_s << u"--skip-column-names"_s
                          << u"--execute=SELECT 1"_s;
        request.environment[u"MYSQL_TEST_LOGIN_FILE"_s] = u"/dev/null"_s;
        request.removingEnvironment = {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s,
                                       u"MYSQL_UNIX_PORT"_s};
        break;
    case ServiceKind::postgresql:
        request = postgresQuery(instance, executable, u"postgres"_s, u"SELECT 1"_s);
        break;
    default:
        co_return true;
    }
    if (!KIVPaths::isIndependentExecutable(request.executable)) {
        co_return false;
    }
    try {
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), {});
        co_return result.exitCode == 0 && result.signal == 0 && result.stdout.trimmed() == u"1"_s;
    } catch (const std::exception &) {
        co_return false;
    }
}

} // namespace kiv::ServiceReadiness
