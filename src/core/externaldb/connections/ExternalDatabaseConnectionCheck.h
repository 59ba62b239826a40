#pragma once

#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"

namespace kiv {

class ExternalDatabaseManager;

/// The check of one saved connection: the password of its last working sign-in or the vault's,
/// then a test with it: a run whose results are the password found and the databases the test saw.
/// Main thread only.
class ExternalDatabaseConnectionCheck final : public Run
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseConnectionCheck)

public:
    /// `connections` outlives the check; `cancel` is the check's cancellation, shared with
    /// whoever may pull it.
    ExternalDatabaseConnectionCheck(ExternalDatabaseManager *connections,
                                    ExternalDatabaseConnection connection, CancellationToken cancel = {});
    ~ExternalDatabaseConnectionCheck() override;

    /// The password the test signs in with, once it is read.
    const std::optional<QString> &password() const { return m_password; }
    /// Nothing is known to sign in with: the user must give a password, and nothing was tested.
    bool needsPassword() const { return m_needsPassword; }
    /// What the test found, when it succeeded. A failure's sentence is the manager's, which never
    /// holds the password; a cancelled check drops a result that arrived meanwhile.
    const std::optional<ExternalDatabaseProbe> &probe() const { return m_probe; }

private:
    QCoro::Task<> work() override;

    ExternalDatabaseManager *m_connections = nullptr;
    ExternalDatabaseConnection m_connection;
    std::optional<QString> m_password;
    bool m_needsPassword = false;
    std::optional<ExternalDatabaseProbe> m_probe;
};

} // namespace kiv
