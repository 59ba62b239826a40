#include "core/externaldb/connections/ExternalDatabaseKeyring.h"

#include <QStringDecoder>
#include <QThreadPool>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/ProgramExit.h"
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

/// The one thread the store is reached from. A prompt left open when the program quits holds up
/// the exit no longer than the program's last wait (ProgramExit::settle).
QThreadPool *keyringThread()
{
    static QThreadPool *pool = ProgramExit::lifelongPool(1);
    return pool;
}

std::optional<QString> lookup(const QString &service, const QString &account)
{
    std::optional<QByteArray> secret;
    try {
        secret = SecretStore::lookup(service, account);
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

} // namespace

ExternalDatabaseKeyring::ExternalDatabaseKeyring(const QString &root)
    : m_service(serviceName(root))
{}

QString ExternalDatabaseKeyring::serviceName(const QString &root)
{
    return QStringLiteral("org.marlosrc.Marlo.external-database.") +
           QString::fromLatin1(Sha256::textDigest(canonicalPath(standardizedPath(root)).toUtf8()).toHex());
}

// Each call builds its task in a statement of its own: GCC destroys the temporaries of a
// `co_await` expression twice.
QCoro::Task<std::optional<QString>> ExternalDatabaseKeyring::password(QUuid connection)
{
    const QString account = StoredJson::uuid(connection);
    auto work = [service = m_service, account] { return lookup(service, account); };
    QCoro::Task<std::optional<QString>> looking = runInBackground(std::move(work), keyringThread());
    co_return co_await std::move(looking);
}

QCoro::Task<> ExternalDatabaseKeyring::save(QString password, QUuid connection)
{
    // The store keeps a C string: a NUL would cut the password short without a word.
    ExternalDatabaseClient::requireSupportedPassword(password);
    const QString account = StoredJson::uuid(connection);
    auto work = [service = m_service, account, secret = password.toUtf8()] {
        try {
            SecretStore::store(service, account, itemLabel, secret);
        } catch (const SecretStore::Failure &failure) {
            refuse(failure);
        }
    };
    QCoro::Task<> storing = runInBackground(std::move(work), keyringThread());
    co_await std::move(storing);
}

QCoro::Task<> ExternalDatabaseKeyring::remove(QUuid connection)
{
    const QString account = StoredJson::uuid(connection);
    auto work = [service = m_service, account] {
        try {
            SecretStore::remove(service, account);
        } catch (const SecretStore::Failure &failure) {
            if (!failure.unavailable()) { // no keyring holds anything to forget
                refuse(failure);
            }
        }
    };
    QCoro::Task<> removing = runInBackground(std::move(work), keyringThread());
    co_await std::move(removing);
}

} // namespace kiv
