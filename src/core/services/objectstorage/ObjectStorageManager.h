#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/objectstorage/ObjectStorageBucket.h"
#include "core/services/objectstorage/S3LocalClient.h"

namespace kiv {

class ServiceManager;

/// The bucket browser of the object-storage kinds: lists, creates and deletes empty buckets of one
/// running instance at a time through its local S3 interface. Never removes objects. One
/// operation at a time; a second one started meanwhile is refused rather than queued.
class ObjectStorageManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ObjectStorageManager)

public:
    /// `services` is not owned and outlives this object.
    explicit ObjectStorageManager(ServiceManager *services, QObject *parent = nullptr);

    /// The last list read, sorted by name.
    const std::vector<ObjectStorageBucket> &buckets() const { return m_buckets; }
    bool isBusy() const { return m_isBusy; }
    /// The instance whose buckets `buckets()` holds.
    const std::optional<QUuid> &instanceID() const { return m_instanceID; }

    QCoro::Task<> refresh(ServiceInstance instance, CancellationToken cancel = {});
    QCoro::Task<> createBucket(QString name, ServiceInstance instance, CancellationToken cancel = {});
    QCoro::Task<> deleteEmptyBucket(ObjectStorageBucket bucket, ServiceInstance instance,
                                    CancellationToken cancel = {});

    /// Throws KIVError unless `name` is a bucket name S3 accepts everywhere.
    static void validateBucketName(const QString &name);

    /// A client for a running, current object-storage instance. Throws KIVError.
    S3LocalClient client(const ServiceInstance &instance) const;
    /// Throws KIVError with the sentence for a status that is not a success.
    static void requireSuccess(const S3LocalResponse &response);

Q_SIGNALS:
    void changed();

private:
    void beginOperation();
    void setBusy(bool busy);
    QCoro::Task<> reload(S3LocalClient client, QUuid instance, CancellationToken cancel);

    ServiceManager *m_services = nullptr;
    std::vector<ObjectStorageBucket> m_buckets;
    bool m_isBusy = false;
    std::optional<QUuid> m_instanceID;
};

} // namespace kiv
