#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/ServiceCompletion.h"

namespace kiv {

class ExternalDatabaseManager;

/// The check of one saved connection: the password of its last working sign-in or the vault's,
/// then a test with it. The password found, the databases the test saw or why it failed,
/// cancellation, and one `finished` signal when it is over. Main thread only.
class ExternalDatabaseConnectionCheck final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseConnectionCheck)

public:
    /// `connections` outlives the check; `cancel` is the check's cancellation, shared with
    /// whoever may pull it.
    ExternalDatabaseConnectionCheck(ExternalDatabaseManager *connections,
                                    ExternalDatabaseConnection connection, CancellationToken cancel = {});
    ~ExternalDatabaseConnectionCheck() override;

    void cancel() const { m_cancel.cancel(); }
    /// The password the test signs in with, once it is read.
    const std::optional<QString> &password() const { return m_password; }
    /// Nothing is known to sign in with: the user must give a password, and nothing was tested.
    bool needsPassword() const { return m_needsPassword; }
    /// What the test found, when it succeeded.
    const std::optional<ExternalDatabaseProbe> &probe() const { return m_probe; }
    /// Why the password could not be read or the test failed; the manager's sentence, which never
    /// holds the password.
    const std::optional<QString> &failure() const { return m_failure; }
    /// Cancelled before it ended; a result or failure that arrived meanwhile is dropped.
    bool wasCancelled() const { return m_cancelled; }
    bool isFinished() const { return m_completion.isFinished(); }

    /// Reads the password, tests with it and sends `finished`. The check must live until it
    /// returns. Only the first call runs.
    QCoro::Task<> run();
    QCoro::Task<> wait();

Q_SIGNALS:
    /// The password was read.
    void progressed();
    void finished();

private:
    void end(bool cancelled);

    ExternalDatabaseManager *m_connections = nullptr;
    ExternalDatabaseConnection m_connection;
    CancellationToken m_cancel;
    std::optional<QString> m_password;
    bool m_needsPassword = false;
    std::optional<ExternalDatabaseProbe> m_probe;
    std::optional<QString> m_failure;
    bool m_started = false;
    bool m_cancelled = false;
    ServiceCompletion m_completion;
};

} // namespace kiv
