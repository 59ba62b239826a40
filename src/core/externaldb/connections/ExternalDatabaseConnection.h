#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <QUuid>

#include "core/software/ServiceKind.h"

namespace kiv {

class DataRoot;

/// The data folder and own server program of a stopped installation, which can be started on a
/// private copy of its data.
struct ExternalDatabaseRecoverySource
{
    QString dataDirectory;
    QString executable;
    /// The data folder's fingerprint recorded with a private snapshot; only stored and compared.
    std::optional<QString> snapshotFingerprint;

    friend bool operator==(const ExternalDatabaseRecoverySource &,
                           const ExternalDatabaseRecoverySource &) = default;
};

/// How to reach one database server that KIV does not manage, on this machine only, and as which
/// account. It holds no password: the credential vault keys that by `id`.
struct ExternalDatabaseConnection
{
    QUuid id;
    QString name;
    ServiceKind kind = ServiceKind::mysql;
    QString host;
    std::int64_t port = 0;
    std::optional<QString> socketPath; ///< MySQL: the socket file; PostgreSQL: its folder
    QString username;
    QString database;
    QString owner;
    std::optional<QString> versionHint;
    std::optional<ExternalDatabaseRecoverySource> recoverySource;

    /// A connection whose omitted port, account and database take the engine's defaults
    /// (5432, the current login name, "postgres"; or 3306, "root", empty).
    static ExternalDatabaseConnection
    make(QUuid id, QString name, ServiceKind kind, QString host, std::optional<std::int64_t> port,
         std::optional<QString> socketPath, std::optional<QString> username, std::optional<QString> database,
         QString owner, std::optional<QString> versionHint = std::nullopt,
         std::optional<ExternalDatabaseRecoverySource> recoverySource = std::nullopt);

    /// Throws KIVError with the sentence of the first rule the connection breaks.
    void validate() const;
    /// Throws KIVError("Enter a database name, without connection options or a URL.") for a name a
    /// client tool could read as an option, a connection string or a URL.
    static void validateDatabaseName(const QString &name, bool allowEmpty);
    /// Where the server is reached, for display: the socket path, or host:port ("[::1]:5432").
    QString endpoint() const;
    /// Whether the connection goes through `socketPath` rather than TCP.
    bool usesSocket() const { return socketPath.has_value() && !socketPath->isEmpty(); }

    /// `<root>/external-databases.json`.
    static QString registryPath(const DataRoot &root);
    /// The identities (id, name, kind, port) of a registry document, in file order, for readers
    /// that only list the saved connections. Throws the JSON reader's error or KIVError.
    static std::vector<ExternalDatabaseConnection> decodeList(const QByteArray &bytes);

    friend bool operator==(const ExternalDatabaseConnection &, const ExternalDatabaseConnection &) = default;
};

/// The platform's name of the user running KIV: the default PostgreSQL account.
QString currentLoginName();

void to_json(nlohmann::json &json, const ExternalDatabaseRecoverySource &source);
void from_json(const nlohmann::json &json, ExternalDatabaseRecoverySource &source);
/// Optional members are written only when present; a missing key or null reads as absent.
void to_json(nlohmann::json &json, const ExternalDatabaseConnection &connection);
void from_json(const nlohmann::json &json, ExternalDatabaseConnection &connection);

} // namespace kiv
