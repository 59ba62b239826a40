#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class ExternalDatabaseImportSource;
class ExternalDatabaseManager;
class ServiceManager;

/// The reading of one server of another tool before it is saved or reviewed: the client tools
/// its engine needs, installed first when they are missing, then a test of the connection (for a
/// server kept where it is) or a private snapshot of the stopped installation (for one to
/// import): a run that says whether the tools are being installed. A snapshot that is ready only
/// after the cancellation is stopped again. Main thread only.
class ExternalDatabaseSourcePreparation final : public Run
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseSourcePreparation)

public:
    enum class Purpose
    {
        test,
        import,
    };

    /// The managers are not owned and outlive the preparation.
    struct Context
    {
        ServiceManager *services = nullptr;
        ExternalDatabaseManager *connections = nullptr;
        ExternalDatabaseClient::Context client;
        /// Takes the tools' installation and the snapshot.
        StepRunner runStep;
    };

    /// `cancel` is the preparation's cancellation, shared with whoever may pull it.
    ExternalDatabaseSourcePreparation(Context context, ExternalDatabaseConnection connection,
                                      QString password, Purpose purpose, CancellationToken cancel = {});
    ~ExternalDatabaseSourcePreparation() override;

    bool isInstallingClient() const { return m_installingClient; }
    /// What the server answered: the test's, or the snapshot's; none until then.
    const std::optional<ExternalDatabaseProbe> &probe() const { return m_probe; }
    /// The snapshot to import from, running until its owner stops it; none for a test.
    const std::shared_ptr<ExternalDatabaseImportSource> &source() const { return m_source; }

private:
    QCoro::Task<> work() override;
    void settle(const RunOutcome &outcome) override;
    QCoro::Task<> installClient();
    QCoro::Task<> prepareSource();
    void setInstallingClient(bool installing);

    Context m_context;
    ExternalDatabaseConnection m_connection;
    QString m_password;
    Purpose m_purpose;
    bool m_installingClient = false;
    std::optional<ExternalDatabaseProbe> m_probe;
    std::shared_ptr<ExternalDatabaseImportSource> m_source;
};

} // namespace kiv
