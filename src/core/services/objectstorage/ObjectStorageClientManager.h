#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/objectstorage/ObjectStorageClientRelease.h"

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
    /// `services` and `source` are not owned and outlive this object.
    ObjectStorageClientManager(ServiceManager *services, ObjectStorageClientSource *source,
                               ObjectStorageClientRelease release, QObject *parent = nullptr);

    const DataRoot &root() const { return m_root; }
    bool isBusy() const { return m_isBusy; }
    const QString &operation() const { return m_operation; }

    /// Installs or re-activates the newest release: its build for this computer, checked against
    /// the feed's size and digest and against the pinned digests, probed with "--version", kept in
    /// `tools/minio-client/<release>/mc`, and linked from `bin/mc` unless something else is there.
    QCoro::Task<> install(CancellationToken cancel = {});

    /// The installed client behind `bin/mc`, when that link leads into `tools/minio-client/` to
    /// an executable file; none otherwise.
    std::optional<QString> executable() const;

    /// Writes the instance's `mc/config.json` (aliases "kiv" and "marlo", owner-only from the
    /// start) and, with HTTPS, the local authority for the client to trust. Returns the folder.
    QString prepareConfiguration(const ServiceInstance &instance) const;
    /// Prepares the configuration and writes `terminal/storage-<UUID>.command`, a bash script that
    /// opens an interactive shell using it. Returns the script's path.
    QString terminalCommand(const ServiceInstance &instance) const;

Q_SIGNALS:
    void changed();

private:
    void setOperation(bool busy, QString operation);
    QCoro::Task<> installRelease(CancellationToken cancel);
    void activate(const QString &program) const;

    ServiceManager *m_services = nullptr;
    ObjectStorageClientSource *m_source = nullptr;
    ObjectStorageClientRelease m_release;
    DataRoot m_root;
    bool m_isBusy = false;
    QString m_operation;
};

} // namespace kiv
