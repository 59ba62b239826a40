#include "core/services/processes/MariaDBAccounts.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include "core/foundation/ProcessRunner.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"

namespace kiv::MariaDBAccounts {

using namespace Qt::StringLiterals;

namespace {

QString freshPassword()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return QString::fromLatin1(bytes.toHex());
}

/// Statements through the client beside the server, signed in as the instance's current login.
QCoro::Task<QString> run(ServiceInstance instance, QString executable, DataRoot root, QString sql,
                         CancellationToken cancel)
{
    ProcessRunner::Request request{.executable = QFileInfo(executable).absolutePath() + u"/mariadb"_s,
                                   .timeout = 30,
                                   .outputLimit = 100'000};
    request.arguments = ServiceDatabaseCredentials::mysqlArguments(instance, root);
    request.arguments << u"--batch"_s << u"--skip-column-names"_s << u"--execute="_s + sql;
    request.environment[u"MYSQL_TEST_LOGIN_FILE"_s] = u"/dev/null"_s;
    request.removingEnvironment = {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s,
                                   u"MYSQL_UNIX_PORT"_s};
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return result.stdout.trimmed();
}

} // namespace

QString managementName(const QUuid &instance)
{
    return u"kiv_import_"_s + instance.toString(QUuid::WithoutBraces).remove(u'-').left(16).toLower();
}

QCoro::Task<> secure(ServiceInstance instance, QString executable, DataRoot root, CancellationToken cancel)
{
    const QString listing =
        u"SELECT CONCAT(QUOTE(User), '@', QUOTE(Host)) FROM mysql.global_priv WHERE User = 'root'"_s;
    QString accounts;
    if (!ServiceDatabaseCredentials::hasManagedMySQL(instance, root)) {
        // Made while root may still do anything; stored before root loses its rights, so that a
        // crash in between leaves a login that still works. The same run lists root's accounts,
        // which it alone prints.
        const QString name = managementName(instance.id);
        const QString password = freshPassword();
        QString creating;
        for (const QString &host : {u"127.0.0.1"_s, u"localhost"_s}) {
            const QString account = u"'"_s + name + u"'@'"_s + host + u"'"_s;
            creating += u"CREATE OR REPLACE USER "_s + account + u" IDENTIFIED BY '"_s + password +
                        u"'; GRANT ALL PRIVILEGES ON *.* TO "_s + account + u" WITH GRANT OPTION; "_s;
        }
        accounts = co_await run(instance, executable, root, creating + listing, cancel);
        ServiceDatabaseCredentials::installMySQL(name, password, instance, root);
    } else {
        accounts = co_await run(instance, executable, root, listing, cancel);
    }
    QString limiting;
    for (const QString &account : accounts.split(u'\n', Qt::SkipEmptyParts)) {
        // A database-level grant on `mysql` comes before the one on every database: it is the
        // only one that counts there.
        limiting += u"REVOKE ALL PRIVILEGES, GRANT OPTION FROM "_s + account + u"; GRANT "_s + siteRights +
                    u" ON `%`.* TO "_s + account + u"; GRANT SELECT ON `mysql`.* TO "_s + account + u"; "_s;
    }
    if (!limiting.isEmpty()) {
        limiting += u"DELETE FROM mysql.proxies_priv WHERE User = 'root'; FLUSH PRIVILEGES;"_s;
        co_await run(instance, executable, root, limiting, cancel);
    }
}

} // namespace kiv::MariaDBAccounts
