#pragma once

#include "core/externaldb/connections/ExternalDatabaseCredentialVault.h"

namespace kiv {

/// The app's vault: one item per connection in the desktop's password store, under a service
/// name of its own for each data root, so two data roots never share passwords. The store is
/// reached from one worker thread of its own, one call at a time: libsecret blocks while the
/// desktop asks for the keyring's password, and two prompts at once would only confuse.
class ExternalDatabaseKeyring final : public ExternalDatabaseCredentialVault
{
public:
    /// `root` is the data root's path; its standardised, link-resolved form names the service.
    explicit ExternalDatabaseKeyring(const QString &root);

    const QString &service() const { return m_service; }

    QCoro::Task<std::optional<QString>> password(QUuid connection) override;
    QCoro::Task<> save(QString password, QUuid connection) override;
    QCoro::Task<> remove(QUuid connection) override;

    /// The service name for a data root path.
    static QString serviceName(const QString &root);

private:
    QString m_service;
};

} // namespace kiv
