#include "core/upgrades/servicemigration/ServiceMigrationEngineSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QFile>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv::MigrationEngine {

using namespace Qt::StringLiterals;

QByteArray statementInput(const QString &sql)
{
    return (sql + u";\n"_s).toUtf8();
}

QString mysqlClient(ServiceKind kind)
{
    return kind == ServiceKind::mariaDB ? u"mariadb"_s : u"mysql"_s;
}

EnvironmentMap mysqlEnvironment()
{
    return {{u"MYSQL_TEST_LOGIN_FILE"_s, u"/dev/null"_s}};
}

std::set<QString> mysqlRemovedEnvironment()
{
    return {u"MYSQL_PWD"_s, u"MYSQL_HOST"_s, u"MYSQL_TCP_PORT"_s, u"MYSQL_UNIX_PORT"_s};
}

void createPrivateFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int descriptor =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throwSystemError(errno, path);
    }
    struct stat status = {};
    const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    const bool privateNow = regular && ::fchmod(descriptor, 0600) == 0;
    const int error = errno;
    ::close(descriptor);
    if (!regular) {
        throwSystemError(EINVAL, path);
    }
    if (!privateNow) {
        throwSystemError(error, path);
    }
}

void makePrivate(const QString &path)
{
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        throwSystemError(errno, path);
    }
}

void requireUnchangedPackage(const ExternalDatabaseClient::VerifiedRuntime &runtime)
{
    if (!runtime.fingerprint || !runtime.package) {
        return;
    }
    if (ServicePackageExecutionIdentity::snapshot(*runtime.package, runtime.servicesRoot) !=
        *runtime.fingerprint) {
        throw KIVError(
            u"The service package changed during this operation. Its client was not run. Try again."_s);
    }
}

QStringList decodeTexts(const QString &json)
{
    const auto texts = nlohmann::json::parse(json.toStdString()).get<std::vector<QString>>();
    return QStringList(texts.begin(), texts.end());
}

std::vector<QStringList> decodeTextRows(const QString &json)
{
    std::vector<QStringList> rows;
    for (const std::vector<QString> &row :
         nlohmann::json::parse(json.toStdString()).get<std::vector<std::vector<QString>>>()) {
        rows.emplace_back(row.begin(), row.end());
    }
    return rows;
}

} // namespace kiv::MigrationEngine
