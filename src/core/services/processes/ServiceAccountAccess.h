#pragma once

#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/processes/ServiceAccount.h"

namespace kiv::ServiceAccountAccess {

/// Makes `folder` (created 0700 when missing) and everything in it the account's, without
/// following links: the server running as the account writes there.
void handOver(const QString &folder, const ServiceAccount::Identity &account);

/// The instance's socket folder, made when missing and given to the account: refused when it is a
/// link, no folder, open to others or anyone else's, for it lies in a folder others may write.
void ensureSocketFolder(const QString &folder, const ServiceAccount::Identity &account);

/// Lets the account pass through every folder above `path` (search only, through an
/// access-control entry naming the account alone). Folders it may pass already are left as they
/// are; nothing is listed or read through them.
void allowPassage(const QString &path, const ServiceAccount::Identity &account);

/// Lets the account read `file` and pass to it; nobody else gains anything.
void allowReading(const QString &file, const ServiceAccount::Identity &account);

/// What the instance's server (`executable`) needs as the account: its data and socket folders
/// (and a search engine's dump and snapshot folders) become the account's, its configuration and
/// certificates readable, and the way to them and to its own program passable. Files a server
/// run as root left in them are handed over too. The rest of the instance folder stays KIV's.
/// Blocking: walks the data folder.
void prepare(const DataRoot &root, const ServiceInstance &instance, const QString &executable,
             const ServiceAccount::Identity &account);

} // namespace kiv::ServiceAccountAccess
