#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/postgresextensions/PostgresExtension.h"

namespace kiv {

class ServiceManager;
/// The `psql` checked by the running operation's first query.
struct PostgresVerifiedQueryClient;

/// The PostGIS, pgRouting and pgvector extensions of one database of a managed PostgreSQL
/// service: what the server offers and what the database has enabled. Every SQL text reaches the
/// server through the `psql` of the service's own signed package, checked before it runs. One
/// operation at a time.
class PostgresExtensionManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PostgresExtensionManager)
public:
    /// `services` is not owned and must outlive this manager.
    explicit PostgresExtensionManager(ServiceManager *services, QObject *parent = nullptr);
    ~PostgresExtensionManager() override;

    /// After a successful refresh, one state per extension in kind order.
    const std::vector<PostgresExtensionState> &extensions() const { return m_extensions; }
    /// The server's databases that accept connections and are no templates, by name.
    const QStringList &databases() const { return m_databases; }
    std::optional<int> serverMajor() const { return m_serverMajor; }
    bool isBusy() const { return m_isBusy; }
    const QString &operation() const { return m_operation; }

    /// Reads the server's major version, its databases and the extensions' states in `database`.
    /// Returns at once while another operation runs. Throws KIVError; a failure changes nothing.
    QCoro::Task<> refresh(ServiceInstance instance, QString database, CancellationToken cancel = {});

    /// Creates the extension and what it needs in `database`, in one transaction, at the server's
    /// default versions; then refreshes. Throws KIVError or the server's refusal.
    QCoro::Task<> enable(PostgresExtensionKind kind, ServiceInstance instance, QString database,
                         CancellationToken cancel = {});
    /// Checks an update or removal for the user to confirm: the extension must be enabled and, for
    /// an update, the server must offer a newer default version with an update path.
    QCoro::Task<PostgresExtensionReview> review(PostgresExtensionChange change, PostgresExtensionKind kind,
                                                ServiceInstance instance, QString database,
                                                CancellationToken cancel = {});
    /// Runs a confirmed review in one transaction that first proves the extension is still at the
    /// reviewed version; a removal never takes dependent objects with it. Then refreshes.
    QCoro::Task<> apply(PostgresExtensionReview review, CancellationToken cancel = {});

    /// Whether the instance's signed package carries the extension and all it needs.
    bool binariesAvailable(PostgresExtensionKind kind, const ServiceInstance &instance) const;

    /// The text checks a database name and a version pass before they enter SQL: names are then
    /// put in double quotes and versions in single quotes without further escaping.
    static void validateDatabase(const QString &name);
    static void validateVersion(const QString &version);

Q_SIGNALS:
    void changed();

private:
    /// The instance must be the registry's current PostgreSQL record (and running when asked).
    void validate(const ServiceInstance &instance, bool running) const;
    /// The trimmed output of `sql` run in `database` by the verified client.
    QCoro::Task<QString> query(QString sql, QString database, ServiceInstance instance,
                               CancellationToken cancel);
    /// Runs one changing script in `database` as the busy `operation`, then reads the state again;
    /// busy ends whatever the script's outcome.
    QCoro::Task<> change(QString operation, QString script, ServiceInstance instance, QString database,
                         CancellationToken cancel);
    void setBusy(bool busy, QString operation = QString());
    void requireIdle() const;

    ServiceManager *m_services = nullptr; // not owned
    std::vector<PostgresExtensionState> m_extensions;
    QStringList m_databases;
    std::optional<int> m_serverMajor;
    bool m_isBusy = false;
    QString m_operation;
    /// Verified by the first query of the running operation; dropped when it ends.
    std::shared_ptr<const PostgresVerifiedQueryClient> m_verifiedQueryClient;
};

} // namespace kiv
