#pragma once

#include <QByteArray>
#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/foundation/ProcessExamination.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// The folder every instance owns, `services/<UUID>/`: its data folder, its secret and its
/// configuration file.
namespace ServiceInstanceFolder {

/// `<root>/services/<UUID>`. Touches nothing on disk.
QString directory(const DataRoot &root, const ServiceInstance &instance);
/// `service.toml` for Meilisearch, `service.conf` for every other kind, in the instance folder.
QString configurationPath(const DataRoot &root, const ServiceInstance &instance);
/// `secret` in the instance folder.
QString secretPath(const DataRoot &root, const ServiceInstance &instance);

/// The kind's configuration text as a new instance gets it.
QByteArray defaultConfiguration(ServiceKind kind);
/// 64 upper-case hexadecimal digits from two fresh random UUIDs.
QByteArray newSecret();

/// Lays the folder out: the folder and `data/` (0700), the secret (0600 from the start) and the
/// default configuration when they are missing. Never overwrites or deletes anything, so it is
/// run again before every start. Refuses a folder replaced by a link before creating anything.
void createConfiguration(const DataRoot &root, const ServiceInstance &instance);

/// A new, empty, owner-only folder `.data-staging-<UUID>` in `instanceFolder`, where data is
/// initialised before it replaces the empty data folder. Each attempt has a name of its own, so an
/// initialiser that outlived a crashed KIV never writes into a later attempt.
QString createDataStaging(const QString &instanceFolder);
/// Removes the staging folders that earlier attempts left in `instanceFolder` (KIV was killed
/// before the rename), after ending the initialisers that still work on them. Only real folders
/// of exactly the staging name, owned by one of `initialisers.users`, are KIV's: a link or any
/// other entry is left alone, and nothing is followed. Only a process that shows all of
/// `initialisers` (its folders are each staging folder in turn) is ended; any other process that
/// holds a staging folder is left alone and refuses with a KIVError naming it. Blocks for a
/// moment when there are any. Otherwise best effort: what cannot be removed now is tried again
/// at the next start.
void removeDataStagings(const QString &instanceFolder, const ProcessExamination::Expected &initialisers);
/// Writes every file and folder in `folder` to disk, the folder itself included. Links are not
/// followed. Blocking: walks the folder. Throws the platform's error.
void flushToDisk(const QString &folder);
/// Moves `staging` over the empty folder `data` in one rename and makes that rename durable.
/// Throws the platform's error; a `data` folder that is not empty is never replaced.
void moveStagedData(const QString &staging, const QString &data);

} // namespace ServiceInstanceFolder
} // namespace kiv
