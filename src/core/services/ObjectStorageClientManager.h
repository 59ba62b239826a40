#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/services/ServiceInstance.h"

namespace kiv {

class ServiceManager;

/// The object-storage command-line client (`mc`) of the data root: where the installed client
/// is, its private per-instance configuration, and the terminal launcher that uses both. The
/// client is only ever taken from KIV's own folder (`tools/minio-client/<release>/mc` behind the
/// `bin/mc` link), never from PATH: Debian's `mc` is a different program.
class ObjectStorageClientManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ObjectStorageClientManager)

public:
    /// `services` is not owned and outlives this object.
    explicit ObjectStorageClientManager(ServiceManager *services, QObject *parent = nullptr);

    const DataRoot &root() const { return m_root; }

    /// The installed client behind `bin/mc`, when that link leads into `tools/minio-client/` to
    /// an executable file; none otherwise.
    std::optional<QString> executable() const;

    /// Writes the instance's `mc/config.json` (aliases "kiv" and "marlo", owner-only from the
    /// start) and, with HTTPS, the local authority for the client to trust. Returns the folder.
    QString prepareConfiguration(const ServiceInstance &instance) const;
    /// Prepares the configuration and writes `terminal/storage-<UUID>.command`, a bash script that
    /// opens an interactive shell using it. Returns the script's path.
    QString terminalCommand(const ServiceInstance &instance) const;

private:
    ServiceManager *m_services = nullptr;
    DataRoot m_root;
};

} // namespace kiv
