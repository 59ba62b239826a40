#include "core/externaldb/connections/ExternalDatabaseKeyring.h"

#include <QStringDecoder>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"
#include "platform/credentials/SecretStore.h"

namespace kiv {

namespace {

const QString itemLabel = QStringLiteral("KIV database connection");

[[noreturn]] void refuse(const SecretStore::Failure &failure)
{
    if (failure.unavailable()) {
        throw KIVError(QStringLiteral("The database password cannot be remembered because no keyring service "
                                      "(Secret Service) is running in this session."));
    }
    if (failure.cancelled()) {
        throw KIVError(QStringLiteral("Access to the saved password was cancelled."));
    }
    throw KIVError(QStringLiteral("The database password could not be accessed in the keyring (%1).")
                       .arg(failure.code()));
}

} // namespace

ExternalDatabaseKeyring::ExternalDatabaseKeyring(const QString &root)
    : m_service(serviceName(root))
{}

QString ExternalDatabaseKeyring::serviceName(const QString &root)
{
    return QStringLiteral("org.marlosrc.Marlo.external-database.") +
           QString::fromLatin1(Sha256::textDigest(canonicalPath(standardizedPath(root)).toUtf8()).toHex());
}

std::optional<QString> ExternalDatabaseKeyring::password(const QUuid &connection)
{
    std::optional<QByteArray> secret;
    try {
        secret = SecretStore::lookup(m_service, StoredJson::uuid(connection));
    } catch (const SecretStore::Failure &failure) {
        if (failure.unavailable()) {
            // Without a keyring nothing can have been remembered: the user is asked instead.
            return std::nullopt;
        }
        refuse(failure);
    }
    if (!secret) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*secret);
    if (decoder.hasError()) {
        throw KIVError(QStringLiteral("The database password could not be accessed in the keyring (0)."));
    }
    return text;
}

void ExternalDatabaseKeyring::save(const QString &password, const QUuid &connection)
{
    // The store keeps a C string: a NUL would cut the password short without a word.
    ExternalDatabaseClient::requireSupportedPassword(password);
    try {
        SecretStore::store(m_service, StoredJson::uuid(connection), itemLabel, password.toUtf8());
    } catch (const SecretStore::Failure &failure) {
        refuse(failure);
    }
}

void ExternalDatabaseKeyring::remove(const QUuid &connection)
{
    try {
        SecretStore::remove(m_service, StoredJson::uuid(connection));
    } catch (const SecretStore::Failure &failure) {
        if (failure.unavailable()) {
            return; // no keyring holds anything to forget
        }
        refuse(failure);
    }
}

} // namespace kiv
