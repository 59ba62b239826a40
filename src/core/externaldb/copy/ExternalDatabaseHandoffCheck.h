#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/ServiceCompletion.h"

namespace kiv {

class ServiceManager;

/// The check before servers of other tools are handed over to KIV: discovery looks again, so
/// that each server carries its latest installation details, then each server in turn must be an
/// installation KIV can read and, when asked, one that is stopped. The server being checked, an
/// outcome per server, cancellation, and one `finished` signal when it is over. Main thread only.
class ExternalDatabaseHandoffCheck final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseHandoffCheck)

public:
    struct Context
    {
        /// KIV's own services, whose ports are never servers to hand over; not owned.
        const ServiceManager *services = nullptr;
        /// Where discovery looks.
        ExternalDatabaseDiscovery::Places places;
    };

    /// How one server's check ended.
    struct Outcome
    {
        /// Why the server cannot be handed over now; none when it passed.
        std::optional<QString> refusal;
        /// KIV cannot read the installation at all, which no stopping mends.
        bool incompatible = false;
        /// The server was found stopped.
        bool stopped = false;
    };

    /// `cancel` is the check's cancellation, shared with whoever may pull it.
    ExternalDatabaseHandoffCheck(Context context, std::vector<ExternalDatabaseConnection> servers,
                                 bool verifyStopped, CancellationToken cancel = {});
    ~ExternalDatabaseHandoffCheck() override;

    void cancel() const { m_cancel.cancel(); }
    bool verifiesStopped() const { return m_verifyStopped; }
    /// The servers brought up to date from discovery; none until discovery has answered.
    const std::optional<std::vector<ExternalDatabaseConnection>> &refreshed() const { return m_refreshed; }
    /// The server being checked now.
    const std::optional<QUuid> &checkingServer() const { return m_checking; }
    /// The outcome of each server whose check has ended.
    const std::map<QUuid, Outcome> &outcomes() const { return m_outcomes; }
    /// Whether the check was cancelled before it had looked at every server.
    bool wasCancelled() const { return m_cancelled; }
    bool isFinished() const { return m_completion.isFinished(); }

    /// Checks the servers in order and sends `finished`. The check must live until it returns.
    /// Only the first call runs.
    QCoro::Task<> run();
    QCoro::Task<> wait();

Q_SIGNALS:
    /// Discovery answered, a server's check began or ended.
    void progressed();
    void finished();

private:
    /// Checks one server; false when the check was cancelled meanwhile.
    QCoro::Task<bool> check(ExternalDatabaseConnection server);
    void end(bool cancelled);

    Context m_context;
    std::vector<ExternalDatabaseConnection> m_servers;
    bool m_verifyStopped = false;
    CancellationToken m_cancel;
    std::optional<std::vector<ExternalDatabaseConnection>> m_refreshed;
    std::optional<QUuid> m_checking;
    std::map<QUuid, Outcome> m_outcomes;
    bool m_started = false;
    bool m_cancelled = false;
    ServiceCompletion m_completion;
};

} // namespace kiv
