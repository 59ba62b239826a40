#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/copy/ExternalDatabaseCopyReview.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/foundation/StepRunner.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

class ExternalDatabaseAdoptionStore;
class ExternalDatabaseCopyManager;
class ExternalDatabaseImportSource;
class ExternalDatabaseManager;
class ServiceManager;

/// One import of a batch of reviewed servers of other tools into services of KIV's own, one
/// server after the other: a run whose progress line is the active copy's, with the server being
/// copied and an outcome per server. Each copy is followed by its
/// adoption receipt and the removal of the connection it replaces, and by the stop of the
/// server's private snapshot; a failed copy leaves nothing behind and the batch goes on with the
/// next server, a cancelled one ends the batch. Main thread only.
class ExternalDatabaseImportBatch final : public Run
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseImportBatch)

public:
    /// The managers are not owned and outlive the batch.
    struct Context
    {
        ServiceManager *services = nullptr;
        ExternalDatabaseAdoptionStore *adoption = nullptr;
        ExternalDatabaseManager *connections = nullptr;
        /// Where the new services' engines come from.
        PrebuiltServiceDownload::Configuration packages;
        /// Takes each server's copy with what follows it.
        StepRunner runStep;
    };

    /// One reviewed server to import.
    struct Item
    {
        QUuid id;
        /// The server as it was found, which the adoption receipt and the replaced connection name.
        ExternalDatabaseConnection original;
        QString password;
        ExternalDatabaseCopyReview review;
        /// The private snapshot the review reads, stopped once the server is imported; none when
        /// the review reads the server itself.
        std::shared_ptr<ExternalDatabaseImportSource> source;
    };

    /// How one server's import ended.
    struct Outcome
    {
        /// The new service; none when the import failed or was cancelled.
        std::optional<ServiceInstance> imported;
        /// Why the import failed or was cancelled, or what settling a finished import could not do.
        std::optional<QString> error;
    };

    /// `cancel` is the batch's cancellation, shared with whoever may pull it.
    ExternalDatabaseImportBatch(Context context, std::vector<Item> items, bool sourceWritesPaused,
                                CancellationToken cancel = {});
    ~ExternalDatabaseImportBatch() override;

    const std::vector<Item> &items() const { return m_items; }

    /// The server being imported now; none before the start and once the batch is over.
    const std::optional<QUuid> &activeItem() const { return m_activeItem; }
    /// The copy of the active server, whose operation and progress tell how far it got.
    const ExternalDatabaseCopyManager *activeCopy() const { return m_copier.get(); }
    /// The outcome of each server whose import has ended.
    const std::map<QUuid, Outcome> &outcomes() const { return m_outcomes; }

Q_SIGNALS:
    /// The server's import ended; its outcome is in `outcomes()`.
    void itemFinished(const QUuid &id);

private:
    /// Imports the servers in order; a cancelled copy ends the batch, a failed one is its
    /// server's outcome.
    QCoro::Task<> work() override;
    void settle(const RunOutcome &outcome) override;
    void followCopy();
    /// Imports one server and records its outcome; false when the batch ends with it.
    QCoro::Task<bool> importItem(std::size_t index);
    void record(const QUuid &id, Outcome outcome);

    Context m_context;
    std::vector<Item> m_items;
    bool m_sourceWritesPaused = false;
    std::optional<QUuid> m_activeItem;
    /// Shared with the copy it runs, which may end after the batch has moved on.
    std::shared_ptr<ExternalDatabaseCopyManager> m_copier;
    std::map<QUuid, Outcome> m_outcomes;
};

} // namespace kiv
