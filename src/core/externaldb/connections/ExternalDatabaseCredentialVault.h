#pragma once

#include <optional>

#include <QString>
#include <QUuid>

namespace kiv {

/// Where the passwords of saved connections live, keyed by connection identifier. Every
/// operation may throw KIVError with the store's own refusal.
class ExternalDatabaseCredentialVault
{
public:
    virtual ~ExternalDatabaseCredentialVault() = default;
    /// The stored password, or nothing when none is stored.
    virtual std::optional<QString> password(const QUuid &connection) = 0;
    /// Stores or replaces the password.
    virtual void save(const QString &password, const QUuid &connection) = 0;
    /// Deletes the password; deleting one that is not stored succeeds.
    virtual void remove(const QUuid &connection) = 0;
};

} // namespace kiv
