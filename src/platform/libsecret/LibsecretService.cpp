#include "platform/libsecret/LibsecretService.h"

#include <libsecret/secret.h>

#include <memory>

namespace kiv {

namespace {

using Reason = SecretStore::Failure::Reason;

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
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &value;
}

struct ErrorFree
{
    void operator()(GError *error) const { g_error_free(error); }
};

struct ObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};

bool hasSessionBus()
{
    GError *error = nullptr;
    const std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (error != nullptr) {
        g_error_free(error);
    }
    return bus != nullptr;
}

/// The bus could not reach a Secret Service: nobody owns its name and no program could be
/// started for it, or there is no session bus to ask at all (a headless session).
bool isUnavailable(const GError *error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            return true;
        default:
            break;
        }
    }
    // The bus connection's own errors come in several domains; asking for the bus again tells.
    return !hasSessionBus();
}

/// The collection an item was to go into does not exist: the keyring asked to create (or unlock)
/// it, and its prompt was dismissed or could not be shown.
bool isMissingCollection(const GError *error)
{
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

/// The store's error as a refusal, the error freed.
SecretService::Outcome refused(GError *raw)
{
    const std::unique_ptr<GError, ErrorFree> error(raw);
    Reason reason = Reason::refused;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        isMissingCollection(error.get())) {
        reason = Reason::cancelled;
    } else if (isUnavailable(error.get())) {
        reason = Reason::unavailable;
    }
    return {SecretService::Refusal{error->code, reason, QString::fromUtf8(error->message)}, std::nullopt};
}

} // namespace

SecretService::Outcome LibsecretService::lookup(const QString &service, const QString &account) const
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", serviceText.constData(),
                                                "account", accountText.constData(), nullptr);
    if (error != nullptr) {
        return refused(error);
    }
    if (secret == nullptr) {
        return {};
    }
    QByteArray value(secret);
    secret_password_free(secret);
    return {std::nullopt, value};
}

SecretService::Outcome LibsecretService::store(const QString &service, const QString &account,
                                               const QString &label, const QByteArray &secret) const
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const QByteArray labelText = label.toUtf8();
    GError *error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, labelText.constData(), secret.constData(),
                               nullptr, &error, "service", serviceText.constData(), "account",
                               accountText.constData(), nullptr);
    if (error != nullptr) {
        return refused(error);
    }
    // A keyring whose prompt was dismissed may still answer the store without an error, having
    // stored nothing: reading the item back is the only way to know the password was kept.
    const Outcome kept = lookup(service, account);
    if (kept.refusal) {
        return kept;
    }
    if (kept.secret != secret) {
        return {Refusal{0, Reason::cancelled, QStringLiteral("The keyring did not keep the secret.")},
                std::nullopt};
    }
    return {};
}

SecretService::Outcome LibsecretService::remove(const QString &service, const QString &account) const
{
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", serviceText.constData(), "account",
                               accountText.constData(), nullptr);
    if (error != nullptr) {
        return refused(error);
    }
    return {};
}

} // namespace kiv
