#pragma once

#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"

namespace kiv {

/// The authentication rules of a source PostgreSQL server that concern the local socket and the
/// loopback addresses of the roles being carried over, and the destination `pg_hba.conf` made of
/// them. Every construct that cannot be carried over faithfully is refused with one sentence
/// that ends by saying the source installation is unchanged.
struct ExternalDatabasePostgresAuthPolicy
{
    QStringList rules; ///< complete destination lines, in source order

    /// Finds the source's authentication file (its snapshot's data folder, or the running
    /// server's answer) and reduces it to the carried rules. Throws KIVError.
    static QCoro::Task<ExternalDatabasePostgresAuthPolicy>
    inspect(ExternalDatabaseConnection connection, QStringList roles, ExternalDatabaseClient::Context context,
            QString password, std::optional<ExternalDatabaseClient::VerifiedRuntime> runtime,
            CancellationToken cancel = {});
    /// The destination file: trust for the management role on the socket and loopback, the
    /// carried rules, then a refusal of everyone else.
    QString contents(const QString &managedUsername) const;
    /// Where the data folder's server reads its authentication file from. Throws KIVError.
    static QString sourceHBA(const QString &dataDirectory);
    /// The policy of an authentication file's text for the carried roles. Throws KIVError.
    static ExternalDatabasePostgresAuthPolicy parse(const QString &text, const QStringList &roles);

    /// Words of a line or items of a comma-separated field, quotes kept. Throws KIVError.
    static QStringList tokenize(const QString &text, bool commas);
    /// The loopback addresses ("127.0.0.1/32", "::1/128") a rule's address covers. Throws KIVError.
    static QStringList localAddresses(const QString &address, const std::optional<QString> &netmask);

    friend bool operator==(const ExternalDatabasePostgresAuthPolicy &,
                           const ExternalDatabasePostgresAuthPolicy &) = default;
};

void to_json(nlohmann::json &json, const ExternalDatabasePostgresAuthPolicy &policy);
void from_json(const nlohmann::json &json, ExternalDatabasePostgresAuthPolicy &policy);

} // namespace kiv
