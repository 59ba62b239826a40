#pragma once

#include <optional>

#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

namespace kiv {

/// Where the passwords of saved connections live, keyed by connection identifier. A call may
/// take as long as the store's own prompt stays open, so none blocks the calling thread. Every
/// operation may throw KIVError with the store's own refusal.
class ExternalDatabaseCredentialVault
{
public:
    virtual ~ExternalDatabaseCredentialVault() = default;
    /// The stored password, or nothing when none is stored.
    virtual QCoro::Task<std::optional<QString>> password(QUuid connection) = 0;
    /// Stores or replaces the password.
    virtual QCoro::Task<> save(QString password, QUuid connection) = 0;
    /// Deletes the password; deleting one that is not stored succeeds.
    virtual QCoro::Task<> remove(QUuid connection) = 0;
};

} // namespace kiv
