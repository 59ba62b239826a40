#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/databases/ExternalDatabaseWizardOperation.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"

namespace kiv {

class ExternalDatabaseImportSource;
class ExternalDatabaseSourcePreparation;
class Run;

/// The connect wizard's reading of the server in its form: a test of the connection for a server
/// kept where it is, or a private snapshot of a stopped installation to import, installing the
/// client tools first when they are missing. It keeps what the server answered and the snapshot
/// until the wizard hands it on or lets it go, and stops every snapshot it still holds once the
/// operation that may read it has ended, even after the wizard has gone.
class ExternalDatabaseServerRead final : public QObject
{
    Q_OBJECT
public:
    /// `operation`: the wizard's running operation, which a read becomes; it outlives the read.
    ExternalDatabaseServerRead(const DatabaseSheetContext &context,
                               ExternalDatabaseWizardOperation &operation, QObject *parent = nullptr);
    ~ExternalDatabaseServerRead() override;

    /// Reads `connection` as the wizard's running operation: a snapshot when `importing`, else a
    /// test. The caller has checked that nothing else runs.
    void start(ExternalDatabaseConnection connection, QString password, bool importing);
    /// The read while it runs, for the footer's line; none otherwise.
    std::shared_ptr<Run> running() const;
    bool isInstallingClient() const;
    /// What the server answered last: the test's, or the snapshot's; none until then.
    const std::optional<ExternalDatabaseProbe> &probe() const { return m_probe; }
    /// The snapshot taken last, running until it is handed on or let go; none for a test.
    const std::shared_ptr<ExternalDatabaseImportSource> &source() const { return m_source; }

    /// Forgets what was read: a running read no longer counts and the snapshot is stopped.
    void forget();
    /// Stops the snapshot and keeps what the server answered.
    void releaseSource();
    /// The snapshot belongs to a prepared import now: the read forgets it without stopping it.
    void handOver();
    /// Cancels the wizard's operation and stops the snapshot and `others` once that operation has
    /// ended; the stop outlives the read.
    void cleanUp(std::vector<std::shared_ptr<ExternalDatabaseImportSource>> others);

Q_SIGNALS:
    /// The running read said something new (its line, the installation of the tools).
    void progressed();
    /// The test answered: `probe()` is the answer.
    void tested();
    /// The snapshot is ready: `source()` and `probe()` are its.
    void snapshotTaken();
    /// The read ended without an answer: the sentence of its failure, none when it was cancelled.
    void failed(std::optional<QString> failure);

private:
    QCoro::Task<> run(QUuid token, std::shared_ptr<ExternalDatabaseSourcePreparation> preparation,
                      ExternalDatabaseWizardOperation::Handle operation);

    DatabaseSheetContext m_context;
    ExternalDatabaseWizardOperation &m_operation;
    /// The read in progress; a read whose token is no longer this one no longer counts.
    QUuid m_token = QUuid::createUuid();
    std::shared_ptr<ExternalDatabaseSourcePreparation> m_preparation;
    std::optional<ExternalDatabaseProbe> m_probe;
    std::shared_ptr<ExternalDatabaseImportSource> m_source;
};

} // namespace kiv
