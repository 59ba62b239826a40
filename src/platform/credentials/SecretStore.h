#pragma once

#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The desktop's password store (the Secret Service, through libsecret): generic secrets found
/// by a service name and an account name. Calls block until the store answers; a locked
/// collection may make the store ask the user first. libsecret is in the keyring module
/// (SecretService), opened by the first call: each call throws ModuleUnavailable when the module
/// cannot be opened.
namespace SecretStore {

/// A refusal of the store. `code` is the store's own error number.
class Failure final : public std::runtime_error
{
public:
    enum class Reason
    {
        refused,
        cancelled,   ///< the user dismissed the store's prompt, or left it locked
        unavailable, ///< no Secret Service answers in this session (no session bus, no keyring)
    };
    Failure(int code, Reason reason, const QString &message);
    int code() const { return m_code; }
    bool cancelled() const { return m_reason == Reason::cancelled; }
    bool unavailable() const { return m_reason == Reason::unavailable; }

private:
    int m_code = 0;
    Reason m_reason = Reason::refused;
};

/// The secret, or nothing when no item matches. Throws Failure.
std::optional<QByteArray> lookup(const QString &service, const QString &account);
/// Creates the item, or replaces the secret of the existing one (which keeps its label).
/// Throws Failure.
void store(const QString &service, const QString &account, const QString &label, const QByteArray &secret);
/// Deletes every matching item; nothing to delete is no failure. Throws Failure.
void remove(const QString &service, const QString &account);

} // namespace SecretStore
} // namespace kiv
