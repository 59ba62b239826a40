#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>

#include "core/foundation/CancellationToken.h"
#include "core/services/ServiceEngine.h"
#include "core/services/ServiceRuntimeBinding.h"

namespace kiv {

/// The journal of a runtime upgrade of one instance. The upgraded server is tried on a private
/// copy of the stopped data; the original data stays in the journal's archive folder until the
/// upgrade is committed, and comes back on every way the upgrade can fail.
namespace ServiceRuntimeMigrationStore {

enum class Phase
{
    prepared,
    testing,
    committed,
    rolledBack,
};

struct DataIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const DataIdentity &, const DataIdentity &) = default;
};

/// `runtime-migration.json`.
struct Journal
{
    QString id; ///< upper-case UUID; names the archive folder `runtime-migrations/<id>`
    ServiceRuntimeBinding source;
    ServiceRuntimeBinding target;
    std::optional<ServiceEngine::Record> originalEngine;
    DataIdentity originalDataIdentity;
    Phase phase = Phase::prepared;

    friend bool operator==(const Journal &, const Journal &) = default;
};

void to_json(nlohmann::json &json, const Journal &journal);
void from_json(const nlohmann::json &json, Journal &journal);

/// `runtime-migration-failure.json`.
struct Failure
{
    QString message;
    QDateTime occurredAt;

    friend bool operator==(const Failure &, const Failure &) = default;
};

void to_json(nlohmann::json &json, const Failure &failure);
void from_json(const nlohmann::json &json, Failure &failure);

inline const QString journalName = QStringLiteral("runtime-migration.json");
inline const QString failureName = QStringLiteral("runtime-migration-failure.json");

std::optional<Journal> readJournal(const QString &instanceFolder);
void writeFailure(const QString &message, const QString &instanceFolder);
/// Deletes the failure record when there is one.
void clearFailure(const QString &instanceFolder);

/// Copies `data/` to the archive's `candidate-data` and writes the journal (prepared). Refuses
/// while an unfinished journal exists; removes its archive when the journal cannot be written.
/// Blocking: runs on a pool thread.
Journal prepare(const QString &instanceFolder, const ServiceRuntimeBinding &source,
                const ServiceRuntimeBinding &target, const CancellationToken &cancel);
/// Moves `data/` to `original-data` and the copy into `data/` (testing).
Journal activate(Journal journal, const QString &instanceFolder);
/// Makes the tested upgrade permanent: the target binding, the runtime policy and the engine
/// record of the target, no failure record, the journal committed.
void commit(Journal journal, const QString &instanceFolder);
/// Undoes a prepared or tested upgrade: the tried data is kept aside as `failed-data-<UUID>`,
/// the original data, engine record and binding come back, the journal is rolled back.
void rollback(const QString &instanceFolder);

} // namespace ServiceRuntimeMigrationStore
} // namespace kiv
