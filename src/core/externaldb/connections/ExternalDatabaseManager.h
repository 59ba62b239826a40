#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QObject>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/externaldb/connections/ExternalDatabaseStatus.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/services/PrebuiltServiceDownload.h"

namespace kiv {

class ExternalDatabaseCredentialVault;

/// The one owner of the saved connections to database servers of other tools: the list in
/// `<root>/external-databases.json`, their passwords in the vault, the last known status of each,
/// and in memory the last working sign-in per connection. Main thread only.
class ExternalDatabaseManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseManager)

public:
    /// Tests a connection with a password against the data root; may run on any thread.
    using Checker = std::function<QCoro::Task<ExternalDatabaseProbe>(
        ExternalDatabaseConnection connection, QString password, QString root, CancellationToken cancel)>;

    /// Loads the saved list before returning.
    ExternalDatabaseManager(DataRoot root, std::unique_ptr<ExternalDatabaseCredentialVault> vault,
                            Checker checker, QObject *parent = nullptr);
    ~ExternalDatabaseManager() override;

    /// The app's manager: passwords in the desktop keyring under a service name of this data
    /// root, connections tested with the servers' own clients.
    static std::unique_ptr<ExternalDatabaseManager>
    standard(DataRoot root, PrebuiltServiceDownload::Configuration configuration, QObject *parent = nullptr);

    static constexpr std::int64_t largestFile = 1'000'000;
    static constexpr std::size_t largestCount = 500;

    const std::vector<ExternalDatabaseConnection> &connections() const { return m_connections; }
    const std::map<QUuid, ExternalDatabaseStatus> &statuses() const { return m_statuses; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    bool isChecking() const;

    /// Rereads the saved file; never fails (a bad file shows in `lastError`).
    void load();
    /// Adds or replaces one saved connection and stores or forgets its password. The vault is
    /// asked first (it may prompt for as long as the user takes); the list changes only once it
    /// has agreed, so a refused password leaves the saved list as it was.
    QCoro::Task<> save(ExternalDatabaseConnection connection, std::optional<QString> password,
                       bool rememberPassword);
    /// Forgets a saved connection, its password, status and session.
    QCoro::Task<> remove(QUuid id);
    /// The password of the connection's last working sign-in when it still fits, else the vault's.
    QCoro::Task<std::optional<QString>> password(ExternalDatabaseConnection connection);
    /// The last probe and password of the connection, when its session still fits.
    std::optional<std::pair<ExternalDatabaseProbe, QString>>
    session(const ExternalDatabaseConnection &connection) const;
    /// Makes any running test of the connection stale and forgets its session.
    void clearSession(const QUuid &id);
    /// Tests the connection; a result that arrives after the connection changed is returned but
    /// not kept. Failure texts never hold the password.
    QCoro::Task<ExternalDatabaseProbe> test(ExternalDatabaseConnection connection, QString password,
                                            CancellationToken cancel = {});

    /// The same server and account: the fields a session depends on.
    static bool sameIdentity(const ExternalDatabaseConnection &a, const ExternalDatabaseConnection &b);
    /// `text` with every occurrence of a non-empty `password` replaced by "[redacted]".
    static QString redact(const QString &text, const QString &password);

Q_SIGNALS:
    void connectionsChanged();
    void statusesChanged();
    void lastErrorChanged();

private:
    struct Session
    {
        ExternalDatabaseConnection connection;
        ExternalDatabaseProbe probe;
        QString password;
    };

    void persist(const std::vector<ExternalDatabaseConnection> &list) const;
    void setConnections(std::vector<ExternalDatabaseConnection> list);
    void setStatus(const QUuid &id, std::optional<ExternalDatabaseStatus> status);
    void setLastError(std::optional<QString> error);
    QUuid renew(const QUuid &id);

    DataRoot m_root;
    std::unique_ptr<ExternalDatabaseCredentialVault> m_vault;
    Checker m_checker;
    std::vector<ExternalDatabaseConnection> m_connections;
    std::map<QUuid, ExternalDatabaseStatus> m_statuses;
    std::optional<QString> m_lastError;
    std::map<QUuid, QUuid> m_revisions;
    std::map<QUuid, Session> m_sessions;
    std::optional<QString> m_manifestError;
};

} // namespace kiv
