#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"

namespace kiv {

class ServiceManager;

/// The check before servers of other tools are handed over to KIV: discovery looks again, so
/// that each server carries its latest installation details, then each server in turn must be an
/// installation KIV can read and, when asked, one that is stopped: a run whose results are the
/// server being checked and an outcome per server. Main thread only.
class ExternalDatabaseHandoffCheck final : public Run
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

    bool verifiesStopped() const { return m_verifyStopped; }
    /// The servers brought up to date from discovery; none until discovery has answered.
    const std::optional<std::vector<ExternalDatabaseConnection>> &refreshed() const { return m_refreshed; }
    /// The server being checked now.
    const std::optional<QUuid> &checkingServer() const { return m_checking; }
    /// The outcome of each server whose check has ended.
    const std::map<QUuid, Outcome> &outcomes() const { return m_outcomes; }

private:
    /// Checks the servers in order; a server's refusal is its outcome, not the run's failure.
    QCoro::Task<> work() override;
    void settle(const RunOutcome &outcome) override;
    QCoro::Task<> check(ExternalDatabaseConnection server);

    Context m_context;
    std::vector<ExternalDatabaseConnection> m_servers;
    bool m_verifyStopped = false;
    std::optional<std::vector<ExternalDatabaseConnection>> m_refreshed;
    std::optional<QUuid> m_checking;
    std::map<QUuid, Outcome> m_outcomes;
};

} // namespace kiv
