#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/copy/ExternalDatabaseCopyReview.h"
#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ServiceManager;
struct ExternalDatabaseCopyTarget;

/// Reviews and runs copies of databases from a server KIV does not manage into a new managed
/// instance, by dump and restore, leaving the source untouched. One review or copy at a time;
/// main thread only. The state below is published through `stateChanged()`, emitted only when a
/// value actually changes.
class ExternalDatabaseCopyManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseCopyManager)

public:
    /// `services` is not owned and outlives the manager; `configuration` and `places` tell the
    /// source's client runs where their tools come from.
    ExternalDatabaseCopyManager(
        ServiceManager *services, PrebuiltServiceDownload::Configuration configuration,
        ExternalDatabaseClient::SearchPlaces places = ExternalDatabaseClient::SearchPlaces::standard(),
        QObject *parent = nullptr);
    ~ExternalDatabaseCopyManager() override;

    bool isBusy() const { return m_isBusy; }
    const QString &operation() const { return m_operation; }
    const std::optional<double> &progress() const { return m_progress; }
    /// The recovery folder of the last copy that got as far as making it.
    const std::optional<QString> &recoveryDirectory() const { return m_recoveryDirectory; }
    ServiceManager *services() const { return m_services; }

    /// Tests everything about a copy that can be tested without changing either side and returns
    /// the plan for the user to confirm. The password is used only for the source's client runs
    /// and is not kept. Throws KIVError, HandoffError or CancellationError.
    QCoro::Task<ExternalDatabaseCopyReview> review(ExternalDatabaseConnection connection, QString password,
                                                   QStringList databases, QString destinationName, int port,
                                                   std::set<int> reservedPorts, bool preserveSourcePort,
                                                   bool preserveExistingConnections,
                                                   CancellationToken cancel = {});
    /// Carries out a confirmed review and returns the new instance, running and starting
    /// automatically. After a failure the new instance is stopped, unregistered and its folder
    /// deleted; the recovery folder with the backups stays. Throws KIVError, HandoffError or
    /// CancellationError.
    QCoro::Task<ServiceInstance> copy(ExternalDatabaseCopyReview review, QString password,
                                      bool sourceWritesPaused, CancellationToken cancel = {});

    /// The first port from `preferred` up to 65534 that no registered instance uses, is not in
    /// `excludingPorts` and that nothing listens on. Throws KIVError.
    int availableDestinationPort(int preferred, const std::set<int> &excludingPorts) const;
    /// `preferred`, trimmed, when no registered instance and no name of `excludingNames` has it;
    /// otherwise the first of "`preferred` 2", "`preferred` 3" … that none has, so every service
    /// can be named on the command line.
    QString availableDestinationName(const QString &preferred, const std::set<QString> &excludingNames) const;
    /// A port taken over from the source must be free right now. Throws KIVError.
    void validateHandoffPort(int port, const std::set<int> &reservedPorts) const;
    /// The destination's name and port must be usable. Throws KIVError.
    void validateDestination(const QString &name, int port) const;

    /// Refuses a copy whose backup and restored data may not fit: three times the estimate, at
    /// least 256 MB, against the space available (unknown space passes). Throws KIVError.
    static void requireDiskSpace(std::int64_t estimatedBytes, std::optional<std::int64_t> available);
    /// The recovery notes without their final status line, each line ended by a line feed.
    static QString recoveryNotes(const ExternalDatabaseCopyReview &review, const QUuid &instance);
    /// The dump program's own arguments (a PostgreSQL archive of `databases[0]`, or one
    /// MySQL-family dump of all of them), written to its standard output.
    static QStringList dumpArguments(ServiceKind kind, const QStringList &databases);

Q_SIGNALS:
    void stateChanged();

private:
    void setBusy(bool busy);
    void setOperation(const QString &operation);
    void setProgress(std::optional<double> progress);
    void setRecoveryDirectory(std::optional<QString> folder);
    /// Back to idle: not busy, no operation, no progress.
    void close();
    ExternalDatabaseClient::Context clientContext() const;
    bool isPortRegistered(int port) const;
    bool isNameRegistered(const QString &name) const;

    QCoro::Task<ExternalDatabaseCopyReview>
    runReview(ExternalDatabaseConnection connection, QString password, QStringList databases,
              QString destinationName, int port, int firstPort, std::set<int> reservedPorts,
              bool preserveSourcePort, bool preserveExistingConnections, CancellationToken cancel);
    struct CopyRun;
    QCoro::Task<ServiceInstance> runCopy(ExternalDatabaseCopyReview review, QString password,
                                         CancellationToken cancel);
    /// The steps of a copy, in order. The source read again and compared with the review.
    QCoro::Task<> recheckSource(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    QCoro::Task<> addInstance(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    /// Everything after the new instance exists; a failure here takes it away again.
    QCoro::Task<ServiceInstance> fillInstance(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    void prepareRecovery(CopyRun &run);
    QCoro::Task<> startInstance(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    QCoro::Task<> prepareDestination(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    /// Counts the source, moves the data, and proves both sides hold the same rows.
    QCoro::Task<> moveAndVerify(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    QCoro::Task<> handOverAccounts(std::shared_ptr<CopyRun> run, CancellationToken cancel);
    /// Hands the finished instance to the registry; the registered record.
    ServiceInstance registerFinished(const CopyRun &run);
    QCoro::Task<> exportAndRestore(ExternalDatabaseCopyReview review, QString password,
                                   ExternalDatabaseCopyTarget target, QString recovery,
                                   CancellationToken cancel);
    /// Throws unless the registry reports the instance running.
    void requireRunning(const ServiceInstance &instance, const CancellationToken &cancel) const;

    ServiceManager *m_services = nullptr;
    PrebuiltServiceDownload::Configuration m_configuration;
    ExternalDatabaseClient::SearchPlaces m_places;
    bool m_isBusy = false;
    QString m_operation;
    std::optional<double> m_progress;
    std::optional<QString> m_recoveryDirectory;
};

} // namespace kiv
