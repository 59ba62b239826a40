#include "core/services/registry/ServiceManager.h"

#include <QFile>
#include <QStringDecoder>
#include <QUrl>

#include "core/foundation/KIVError.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/instances/ServiceInstanceFolder.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");
/// The mail catcher accepts any credentials; applications still need something to send.
const QString mailPassword = QStringLiteral("zvr");

QString scheme(const ServiceInstance &instance)
{
    return instance.tlsEnabled ? QStringLiteral("https") : QStringLiteral("http");
}

int secondPort(const ServiceInstance &instance)
{
    return instance.secondaryPort.value_or(instance.port);
}

/// A database name as one path segment: "@", "/", "?" and "#" would otherwise send a client to
/// another host, database or query.
QString pathSegment(const QString &name)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

} // namespace

QString ServiceManager::secret(const ServiceInstance &instance) const
{
    QFile file(ServiceInstanceFolder::secretPath(m_context.root, instance));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.read(1'000'000);
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        if (!decoder.hasError()) {
            return text;
        }
    }
    return QStringLiteral("Unavailable — restart this service");
}

QString ServiceManager::mysqlConnectionURL(const ServiceInstance &instance,
                                           const std::optional<QString> &database, bool includePassword) const
{
    ServiceDatabaseCredentials::Credentials account;
    try {
        account = ServiceDatabaseCredentials::readMySQL(instance, m_context.root);
    } catch (const std::exception &) {
        return {};
    }
    if (!includePassword) {
        // An address to read: the user's own account, when an import brought one along.
        account.username =
            ServiceDatabaseCredentials::userAccount(instance, m_context.root).value_or(account.username);
    }
    QString url = QStringLiteral("mysql://") + QString::fromLatin1(QUrl::toPercentEncoding(account.username));
    if (includePassword && !account.password.isEmpty()) {
        url += u':' + QString::fromLatin1(QUrl::toPercentEncoding(account.password));
    }
    url += u'@' + loopback + u':' + QString::number(instance.port);
    if (database) {
        url += u'/' + pathSegment(*database);
    }
    return url;
}

QString ServiceManager::connectionURL(const ServiceInstance &instance) const
{
    const QString port = QString::number(instance.port);
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        return mysqlConnectionURL(instance, std::nullopt, false);
    case ServiceKind::postgresql:
        return QStringLiteral("postgresql://") + instance.managedUsername + u'@' + loopback + u':' + port +
               QStringLiteral("/postgres");
    case ServiceKind::mongodb:
        return QStringLiteral("mongodb://") + loopback + u':' + port;
    case ServiceKind::redis:
    case ServiceKind::valkey:
        return QStringLiteral("redis://") + loopback + u':' + port;
    case ServiceKind::memcached:
        return loopback + u':' + port;
    case ServiceKind::meilisearch:
    case ServiceKind::typesense:
    case ServiceKind::mailpit:
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        break;
    }
    return scheme(instance) + QStringLiteral("://") + loopback + u':' + port;
}

std::map<QString, QString> ServiceManager::connectionValues(const ServiceInstance &instance,
                                                            const std::optional<QString> &database) const
{
    std::map<QString, QString> values{{QStringLiteral("host"), loopback},
                                      {QStringLiteral("port"), QString::number(instance.port)},
                                      {QStringLiteral("url"), connectionURL(instance)}};
    if (database) {
        values[QStringLiteral("database")] = *database;
    }
    const QString base = QString::number(instance.port);
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        try {
            const auto account = ServiceDatabaseCredentials::readMySQL(instance, m_context.root);
            values[QStringLiteral("username")] = account.username;
            values[QStringLiteral("password")] = account.password;
            values[QStringLiteral("url")] = mysqlConnectionURL(instance, database, true);
        } catch (const std::exception &error) {
            values[QStringLiteral("url")] = QString();
            values[QStringLiteral("credentialsError")] = describeError(error);
        }
        break;
    case ServiceKind::postgresql:
        values[QStringLiteral("username")] = instance.managedUsername;
        values[QStringLiteral("password")] = QString();
        if (database) {
            values[QStringLiteral("url")] = QStringLiteral("postgresql://") + instance.managedUsername +
                                            u'@' + loopback + u':' + base + u'/' + pathSegment(*database);
        }
        break;
    case ServiceKind::mongodb:
        if (database) {
            values[QStringLiteral("url")] =
                QStringLiteral("mongodb://") + loopback + u':' + base + u'/' + pathSegment(*database);
        }
        break;
    case ServiceKind::meilisearch:
    case ServiceKind::typesense:
        values[QStringLiteral("apiKey")] = secret(instance);
        break;
    case ServiceKind::mailpit:
        values[QStringLiteral("username")] = QStringLiteral("kiv");
        values[QStringLiteral("password")] = mailPassword;
        values[QStringLiteral("smtpPort")] = QString::number(secondPort(instance));
        break;
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        values[QStringLiteral("username")] = instance.managedUsername;
        values[QStringLiteral("password")] = secret(instance);
        break;
    case ServiceKind::redis:
    case ServiceKind::valkey:
    case ServiceKind::memcached:
        break;
    }
    return values;
}

QString ServiceManager::environmentSnippet(const ServiceInstance &instance) const
{
    const QString port = QString::number(instance.port);
    QStringList lines;
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        try {
            const auto account = ServiceDatabaseCredentials::readMySQL(instance, m_context.root);
            lines = {u"DB_CONNECTION=mysql"_s,
                     u"DB_HOST=127.0.0.1"_s,
                     u"DB_PORT="_s + port,
                     u"DB_DATABASE=your_database"_s,
                     u"DB_USERNAME="_s + account.username,
                     u"DB_PASSWORD="_s + account.password};
        } catch (const std::exception &error) {
            lines = {u"# "_s + describeError(error)};
        }
        break;
    case ServiceKind::postgresql:
        lines = {u"DB_CONNECTION=pgsql"_s,
                 u"DB_HOST=127.0.0.1"_s,
                 u"DB_PORT="_s + port,
                 u"DB_DATABASE=postgres"_s,
                 u"DB_USERNAME="_s + instance.managedUsername,
                 u"DB_PASSWORD="_s};
        break;
    case ServiceKind::mongodb:
        lines = {u"MONGODB_URI="_s + connectionURL(instance)};
        break;
    case ServiceKind::redis:
    case ServiceKind::valkey:
        lines = {u"REDIS_HOST=127.0.0.1"_s, u"REDIS_PASSWORD=null"_s, u"REDIS_PORT="_s + port};
        break;
    case ServiceKind::memcached:
        lines = {u"MEMCACHED_HOST=127.0.0.1"_s, u"MEMCACHED_PORT="_s + port};
        break;
    case ServiceKind::meilisearch:
        lines = {u"SCOUT_DRIVER=meilisearch"_s, u"MEILISEARCH_HOST="_s + connectionURL(instance),
                 u"MEILISEARCH_KEY="_s + secret(instance)};
        break;
    case ServiceKind::typesense:
        lines = {u"SCOUT_DRIVER=typesense"_s, u"TYPESENSE_HOST=127.0.0.1"_s, u"TYPESENSE_PORT="_s + port,
                 u"TYPESENSE_PROTOCOL=http"_s, u"TYPESENSE_API_KEY="_s + secret(instance)};
        break;
    case ServiceKind::mailpit:
        lines = {u"MAIL_MAILER=smtp"_s,
                 u"MAIL_HOST=127.0.0.1"_s,
                 u"MAIL_PORT="_s + QString::number(secondPort(instance)),
                 u"MAIL_USERNAME=\"${APP_NAME}\""_s,
                 u"MAIL_PASSWORD="_s + mailPassword,
                 u"MAIL_ENCRYPTION=null"_s};
        break;
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        lines = {u"AWS_ACCESS_KEY_ID="_s + instance.managedUsername,
                 u"AWS_SECRET_ACCESS_KEY="_s + secret(instance),
                 u"AWS_DEFAULT_REGION=us-east-1"_s,
                 u"AWS_BUCKET=your_bucket"_s,
                 u"AWS_ENDPOINT="_s + connectionURL(instance),
                 u"AWS_USE_PATH_STYLE_ENDPOINT=true"_s};
        break;
    }
    QString text;
    for (const QString &line : lines) {
        text += line + u'\n';
    }
    return text;
}

QString ServiceManager::credentials(const ServiceInstance &instance) const
{
    QStringList lines;
    switch (instance.kind) {
    case ServiceKind::mysql:
    case ServiceKind::mariaDB:
        try {
            const auto account = ServiceDatabaseCredentials::readMySQL(instance, m_context.root);
            lines = {u"Username: "_s + account.username,
                     u"Password: "_s + (account.password.isEmpty() ? u"empty (local development only)"_s
                                                                   : account.password)};
        } catch (const std::exception &error) {
            return describeError(error);
        }
        break;
    case ServiceKind::postgresql:
        lines = {u"Username: "_s + instance.managedUsername, u"Password: none (loopback trust)"_s,
                 u"Database: postgres"_s};
        break;
    case ServiceKind::mongodb:
    case ServiceKind::redis:
    case ServiceKind::valkey:
    case ServiceKind::memcached:
        lines = {u"Loopback only · No password"_s};
        break;
    case ServiceKind::meilisearch:
    case ServiceKind::typesense:
        lines = {u"API key: "_s + secret(instance)};
        break;
    case ServiceKind::mailpit:
        lines = {u"SMTP host: 127.0.0.1"_s, u"SMTP port: "_s + QString::number(secondPort(instance)),
                 u"Username: your project name (optional)"_s, u"Password: "_s + mailPassword,
                 u"Encryption: none (loopback only)"_s};
        break;
    case ServiceKind::minio:
    case ServiceKind::rustfs:
        lines = {u"Access key: "_s + instance.managedUsername, u"Secret key: "_s + secret(instance),
                 u"Console: "_s + consoleURL(instance).value_or(u"Unavailable"_s)};
        break;
    }
    return lines.join(u'\n');
}

std::optional<QString> ServiceManager::consoleURL(const ServiceInstance &instance) const
{
    if (instance.kind != ServiceKind::minio && instance.kind != ServiceKind::rustfs) {
        return std::nullopt;
    }
    const QString path = instance.kind == ServiceKind::rustfs ? u"/rustfs/console/"_s : u"/"_s;
    return scheme(instance) + u"://127.0.0.1:"_s + QString::number(secondPort(instance)) + path;
}

} // namespace kiv
