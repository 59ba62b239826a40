#pragma once

#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "platform/credentials/SecretStore.h"

namespace kiv {

/// The desktop's password store as SecretStore reaches it: its implementation (on libsecret) lives
/// in the module `kiv-libsecret.so`, which a program opens when it first needs a password, so one
/// that needs none never maps libsecret, GIO and GObject. The implementation keeps no state
/// between calls and reports the store's refusals as values: SecretStore words them.
class SecretService
{
public:
    /// A refusal of the store: its own error number and message, and how SecretStore sees it.
    struct Refusal
    {
        int code = 0;
        SecretStore::Failure::Reason reason = SecretStore::Failure::Reason::refused;
        QString message;
    };

    /// What one call came to: a refusal, or, of a lookup, the secret when an item matched.
    struct Outcome
    {
        std::optional<Refusal> refusal;
        std::optional<QByteArray> secret;
    };

    virtual ~SecretService() = default;

    virtual Outcome lookup(const QString &service, const QString &account) const = 0;
    virtual Outcome store(const QString &service, const QString &account, const QString &label,
                          const QByteArray &secret) const = 0;
    virtual Outcome remove(const QString &service, const QString &account) const = 0;

    /// The module's implementation, opened on first use. Throws ModuleUnavailable with one
    /// sentence naming the module when it cannot be opened.
    static const SecretService &instance();
};

} // namespace kiv

#define KIV_SECRET_SERVICE_IID "org.kiv.SecretService/1"
Q_DECLARE_INTERFACE(kiv::SecretService, KIV_SECRET_SERVICE_IID)
