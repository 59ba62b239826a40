#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "core/foundation/CancellationToken.h"
#include "core/services/engines/ServiceRuntimeBinding.h"

namespace kiv {

/// The journal of a runtime upgrade of one instance. The upgraded server is tried on a private
/// copy of the stopped data; the original data stays in the journal's archive folder until the
/// upgrade is committed, and comes back on every way the upgrade can fail. Every step is written
/// down before or after it happens, so a start after a crash can always undo an unfinished one.
namespace ServiceRuntimeMigrationStore {

enum class Phase
{
    prepared,
    testing,
    committed,
    rolledBack,
};

/// One folder on one volume: whether `data/` is still the very folder seen at preparation.
struct DirectoryIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const DirectoryIdentity &, const DirectoryIdentity &) = default;
};

/// `runtime-migration.json`.
struct Journal
{
    QString id; ///< upper-case UUID; names the archive folder `runtime-migrations/<id>`
    ServiceRuntimeBinding source;
    ServiceRuntimeBinding target;
    std::optional<QByteArray> originalEngine; ///< the exact bytes of `engine.json` at preparation
    DirectoryIdentity originalDataIdentity;
    Phase phase = Phase::prepared;

    bool isUnfinished() const { return phase == Phase::prepared || phase == Phase::testing; }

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

/// Whether the instance's `data/` holds anything; false without a data folder.
bool hasData(const QString &instanceFolder);

/// The identity of a real folder (not a link). Throws KIVError.
DirectoryIdentity directoryIdentity(const QString &path);

/// Lower-case hexadecimal SHA-256 of a regular file, read in 1 MiB pieces with a cancellation
/// check between them. Blocking.
QString sha256(const QString &path, const CancellationToken &cancel = {});

/// The bytes of the regular files in the instance's `data/`, which an upgrade copies. Blocking.
std::int64_t dataSize(const QString &instanceFolder);

/// "585 MB": a size as the messages about an upgrade's copy give it.
QString sizeText(std::int64_t bytes);

using CopyStep = std::function<void(const QString &source, const QString &destination)>;

/// Copies `data/` to the archive's `candidate-data` and writes the journal (prepared). Refuses
/// while an unfinished journal exists; removes its archive when the journal cannot be written.
/// Earlier attempts' archives go first, except the last good copy (the data from before the last
/// committed upgrade); refuses, naming both sizes, when the volume has no room for the copy.
/// Blocking: runs on a pool thread. `copy` defaults to a plain recursive copy.
Journal prepare(const QString &instanceFolder, const ServiceRuntimeBinding &source,
                const ServiceRuntimeBinding &target, const CancellationToken &cancel,
                const CopyStep &copy = {});
/// Moves `data/` to `original-data` and the copy into `data/` (testing).
Journal activate(Journal journal, const QString &instanceFolder);
/// Makes the tested upgrade permanent: the target binding, the runtime policy and the engine
/// record of the target, no failure record, the journal committed (written last). Then only its
/// archive is kept: the original data, the last good copy from before this upgrade.
void commit(Journal journal, const QString &instanceFolder);
/// Undoes a prepared or tested upgrade: the tried data is kept aside as `failed-data-<UUID>`,
/// the original data, engine record and binding come back, the journal is rolled back. Safe to
/// run again after it was interrupted at any point.
void rollback(const QString &instanceFolder);

} // namespace ServiceRuntimeMigrationStore

namespace ServiceRuntimeCompatibility {

/// The target may replace the source for the same data: same kind, the same non-empty release
/// line, and not older. Throws KIVError.
void requireCompatible(const ServiceRuntimeBinding &source, const ServiceRuntimeBinding &target);

} // namespace ServiceRuntimeCompatibility
} // namespace kiv
