#include "platform/credentials/SecretStore.h"

#include <libsecret/secret.h>

#include <memory>

namespace kiv::SecretStore {

namespace {

const SecretSchema *schema()
{
    // Items are found by these two attributes alone, so a stored item survives a rename of
    // anything else about the connection.
    static const SecretSchema value = {
        "org.kiv.ExternalDatabasePassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};

[[noreturn]] void fail(GError *raw)
{
    const std::unique_ptr<GError, ErrorFree> error(raw);
    const bool cancelled = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                           g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    throw Failure(error->code, cancelled, QString::fromUtf8(error->message));
}

} // namespace

Failure::Failure(int code, bool cancelled, const QString &message)
    : std::runtime_error(message.toStdString())
    , m_code(code)
    , m_cancelled(cancelled)
{}

std::optional<QByteArray> lookup(const QString &service, const QString &account)
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", serviceText.constData(),
                                                "account", accountText.constData(), nullptr);
    if (error != nullptr) {
        fail(error);
    }
    if (secret == nullptr) {
        return std::nullopt;
    }
    QByteArray value(secret);
    secret_password_free(secret);
    return value;
}

void store(const QString &service, const QString &account, const QString &label, const QByteArray &secret)
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const QByteArray labelText = label.toUtf8();
    GError *error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, labelText.constData(), secret.constData(),
                               nullptr, &error, "service", serviceText.constData(), "account",
                               accountText.constData(), nullptr);
    if (error != nullptr) {
        fail(error);
    }
}

void remove(const QString &service, const QString &account)
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", serviceText.constData(), "account",
                               accountText.constData(), nullptr);
    if (error != nullptr) {
        fail(error);
    }
}

} // namespace kiv::SecretStore
