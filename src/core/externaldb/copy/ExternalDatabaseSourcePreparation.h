#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/ServiceCompletion.h"
#include "core/foundation/StepRunner.h"

namespace kiv {

class ExternalDatabaseImportSource;
class ExternalDatabaseManager;
class ServiceManager;

/// The reading of one server of another tool before it is saved or reviewed: the client tools
/// its engine needs, installed first when they are missing, then a test of the connection (for a
/// server kept where it is) or a private snapshot of the stopped installation (for one to
/// import). Whether the tools are being installed, the outcome, cancellation, and one `finished`
/// signal when it is over. A snapshot that is ready only after the cancellation is stopped again.
/// Main thread only.
class ExternalDatabaseSourcePreparation final : public QObject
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

    void cancel() const { m_cancel.cancel(); }
    bool isInstallingClient() const { return m_installingClient; }
    /// What the server answered: the test's, or the snapshot's; none until then.
    const std::optional<ExternalDatabaseProbe> &probe() const { return m_probe; }
    /// The snapshot to import from, running until its owner stops it; none for a test.
    const std::shared_ptr<ExternalDatabaseImportSource> &source() const { return m_source; }
    /// The sentence of the step that failed; none when it succeeded or was cancelled.
    const std::optional<QString> &failure() const { return m_failure; }
    bool isFinished() const { return m_completion.isFinished(); }

    /// Prepares the server and sends `finished`; never throws. The preparation must live until it
    /// returns. Only the first call runs.
    QCoro::Task<> run();
    QCoro::Task<> wait();

Q_SIGNALS:
    /// The tools' installation began or ended.
    void progressed();
    void finished();

private:
    QCoro::Task<> installClient();
    QCoro::Task<> prepareSource();
    void setInstallingClient(bool installing);

    Context m_context;
    ExternalDatabaseConnection m_connection;
    QString m_password;
    Purpose m_purpose;
    CancellationToken m_cancel;
    bool m_installingClient = false;
    std::optional<ExternalDatabaseProbe> m_probe;
    std::shared_ptr<ExternalDatabaseImportSource> m_source;
    std::optional<QString> m_failure;
    bool m_started = false;
    ServiceCompletion m_completion;
};

} // namespace kiv
