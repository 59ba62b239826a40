#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "platform/servicemanagement/SystemdHelperUnits.h"

namespace kiv {

/// A refusal of the service manager (or of the administrator prompt before it), with the
/// command's exit status and its own message, passed to the user unchanged.
class HelperServiceError final : public std::exception
{
public:
    HelperServiceError(int status, QString message);

    int status() const { return m_status; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    int m_status;
    QString m_message;
    QByteArray m_utf8;
};

/// One definition of the routing helper as registered with systemd: reads its status, installs
/// and enables its units, and removes them again. Every change is one run of the fixed
/// helper-setup program, behind the location's elevation command.
class LocalHelperService
{
public:
    LocalHelperService(SystemdHelperUnits units, SystemdHelperUnits::Definition definition,
                       QString helperProgram);

    SystemdHelperUnits::Definition definition() const { return m_definition; }
    bool isSystemdRunning() const { return m_units.isSystemdRunning(); }
    /// Whether the helper program this build ships is there and executable.
    bool isHelperBundled() const;

    /// The registration's status; not registered where systemd does not run.
    QCoro::Task<HelperServiceStatus> status(CancellationToken cancel) const;
    /// Installs and enables the units. Throws KIVError when the helper program could be replaced
    /// by a user other than root, HelperServiceError, or the runner's errors.
    QCoro::Task<> registerUnits(CancellationToken cancel) const;
    /// Disables and removes the units. Throws HelperServiceError, or the runner's errors.
    QCoro::Task<> unregisterUnits(CancellationToken cancel) const;
    /// Enables the installed units again, asking for an administrator's approval. Throws
    /// HelperServiceError, or the runner's errors.
    QCoro::Task<> approveUnits(CancellationToken cancel) const;
    /// Whether the registered service last failed because its program could not be started.
    QCoro::Task<bool> isStale(CancellationToken cancel) const;

private:
    QCoro::Task<> runSetup(SystemdHelperUnits::Change change, CancellationToken cancel) const;
    QCoro::Task<QString> show(CancellationToken cancel) const;

    SystemdHelperUnits m_units;
    SystemdHelperUnits::Definition m_definition;
    QString m_helperProgram;
};

} // namespace kiv
