#pragma once

#include "core/externaldb/connections/ExternalDatabaseCredentialVault.h"

namespace kiv {

/// The app's vault: one item per connection in the desktop's password store, under a service
/// name of its own for each data root, so two data roots never share passwords.
class ExternalDatabaseKeyring final : public ExternalDatabaseCredentialVault
{
public:
    /// `root` is the data root's path; its standardised, link-resolved form names the service.
    explicit ExternalDatabaseKeyring(const QString &root);

    const QString &service() const { return m_service; }

    std::optional<QString> password(const QUuid &connection) override;
    void save(const QString &password, const QUuid &connection) override;
    void remove(const QUuid &connection) override;

    /// The service name for a data root path.
    static QString serviceName(const QString &root);

private:
    QString m_service;
};

} // namespace kiv
