#include "core/services/objectstorage/ObjectStorageManager.h"

#include <algorithm>

#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// Clears the busy flag on every way out of an operation.
class BusyScope
{
public:
    explicit BusyScope(QPointer<ObjectStorageManager> manager, std::function<void()> clear)
        : m_manager(std::move(manager))
        , m_clear(std::move(clear))
    {}
    ~BusyScope()
    {
        if (m_manager) {
            m_clear();
        }
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    QPointer<ObjectStorageManager> m_manager;
    std::function<void()> m_clear;
};

} // namespace

ObjectStorageManager::ObjectStorageManager(ServiceManager *services, QObject *parent)
    : QObject(parent)
    , m_services(services)
{}

void ObjectStorageManager::setBusy(bool busy)
{
    if (m_isBusy != busy) {
        m_isBusy = busy;
        Q_EMIT changed();
    }
}

void ObjectStorageManager::beginOperation()
{
    if (m_isBusy) {
        throw KIVError(QStringLiteral("Wait for the current storage operation to finish."));
    }
    setBusy(true);
}

void ObjectStorageManager::validateBucketName(const QString &name)
{
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
    static const QRegularExpression address(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$"));
    static const QStringList prefixes{QStringLiteral("xn--"), QStringLiteral("sthree-"),
                                      QStringLiteral("amzn-s3-demo-")};
    static const QStringList suffixes{QStringLiteral("-s3alias"),   QStringLiteral("--ol-s3"),
                                      QStringLiteral(".mrap"),      QStringLiteral("--x-s3"),
                                      QStringLiteral("--table-s3"), QStringLiteral("-an")};
    const auto startsWithAny = [&name](const QStringList &list) {
        return std::any_of(list.begin(), list.end(),
                           [&name](const QString &p) { return name.startsWith(p); });
    };
    const auto endsWithAny = [&name](const QStringList &list) {
        return std::any_of(list.begin(), list.end(), [&name](const QString &s) { return name.endsWith(s); });
    };
    const bool valid = !name.endsWith(u'\n') && shape.match(name).hasMatch() &&
                       !name.contains(QStringLiteral("..")) && !name.contains(QStringLiteral(".-")) &&
                       !name.contains(QStringLiteral("-.")) && !address.match(name).hasMatch() &&
                       !startsWithAny(prefixes) && !endsWithAny(suffixes);
    if (!valid) {
        throw KIVError(
            QStringLiteral("Use 3–63 lowercase letters, digits, dots or hyphens, starting and ending with "
                           "a letter or digit. IP addresses, adjacent dots and reserved S3 names are not "
                           "allowed."));
    }
}

S3LocalClient ObjectStorageManager::client(const ServiceInstance &instance) const
{
    const bool storage = instance.kind == ServiceKind::minio || instance.kind == ServiceKind::rustfs;
    const auto &instances = m_services->instances();
    const bool current = std::find(instances.begin(), instances.end(), instance) != instances.end();
    if (!storage || !current || !m_services->status(instance.id).isRunning()) {
        throw KIVError(QStringLiteral("Start this KIV object-storage instance before managing its buckets."));
    }
    const auto values = m_services->connectionValues(instance);
    const auto username = values.find(QStringLiteral("username"));
    const auto password = values.find(QStringLiteral("password"));
    if (username == values.end() || password == values.end() || username->second.isEmpty() ||
        password->second.isEmpty()) {
        throw KIVError(QStringLiteral("This instance's local credentials are unavailable."));
    }
    S3LocalClient client{.port = instance.port,
                         .accessKey = username->second,
                         .secretKey = password->second,
                         .authority = std::nullopt};
    if (instance.tlsEnabled) {
        client.authority = BoundedFile::read(
            m_services->root().certificateAuthority() + QStringLiteral("/rootCA.pem"), 100'000);
    }
    return client;
}

void ObjectStorageManager::requireSuccess(const S3LocalResponse &response)
{
    const int status = response.statusCode;
    if (status >= 200 && status <= 299) {
        return;
    }
    switch (status) {
    case 409:
        throw KIVError(QStringLiteral("A bucket with this name already exists or cannot be changed."));
    case 404:
        throw KIVError(QStringLiteral("This bucket no longer exists. Reload the bucket list."));
    case 403:
        throw KIVError(QStringLiteral("The storage service rejected its configured credentials."));
    default:
        throw KIVError(QStringLiteral("The storage service returned HTTP %1.").arg(status));
    }
}

QCoro::Task<> ObjectStorageManager::reload(S3LocalClient client, QUuid instance, CancellationToken cancel)
{
    QPointer<ObjectStorageManager> self(this);
    const S3LocalResponse response = co_await client.request("GET", QStringLiteral("/"), {}, cancel);
    if (!self) {
        throw CancellationError();
    }
    requireSuccess(response);
    std::vector<ObjectStorageBucket> buckets = S3BucketXML::parse(response.body);
    cancel.throwIfCancelled();
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const ObjectStorageBucket &a, const ObjectStorageBucket &b) {
                         return a.name.toUcs4() < b.name.toUcs4();
                     });
    if (m_instanceID != instance || m_buckets != buckets) {
        m_instanceID = instance;
        m_buckets = std::move(buckets);
        Q_EMIT changed();
    }
}

QCoro::Task<> ObjectStorageManager::refresh(ServiceInstance instance, CancellationToken cancel)
{
    beginOperation();
    BusyScope busy(QPointer<ObjectStorageManager>(this), [this] { setBusy(false); });
    co_await reload(client(instance), instance.id, cancel);
}

QCoro::Task<> ObjectStorageManager::createBucket(QString name, ServiceInstance instance,
                                                 CancellationToken cancel)
{
    validateBucketName(name);
    beginOperation();
    QPointer<ObjectStorageManager> self(this);
    BusyScope busy(self, [this] { setBusy(false); });
    const S3LocalClient storage = client(instance);
    const S3LocalResponse response = co_await storage.request("PUT", u'/' + name, {}, cancel);
    if (!self) {
        throw CancellationError();
    }
    requireSuccess(response);
    co_await reload(storage, instance.id, cancel);
}

QCoro::Task<> ObjectStorageManager::deleteEmptyBucket(ObjectStorageBucket bucket, ServiceInstance instance,
                                                      CancellationToken cancel)
{
    validateBucketName(bucket.name);
    if (m_instanceID != instance.id ||
        std::find(m_buckets.begin(), m_buckets.end(), bucket) == m_buckets.end()) {
        throw KIVError(QStringLiteral("Reload this service's buckets before removing one."));
    }
    beginOperation();
    QPointer<ObjectStorageManager> self(this);
    BusyScope busy(self, [this] { setBusy(false); });
    const S3LocalClient storage = client(instance);
    const S3LocalResponse response = co_await storage.request("DELETE", u'/' + bucket.name, {}, cancel);
    if (!self) {
        throw CancellationError();
    }
    if (response.statusCode == 409) {
        throw KIVError(
            QStringLiteral("This bucket is not empty. Its objects were left untouched. Remove objects in "
                           "the storage console before deleting the bucket."));
    }
    requireSuccess(response);
    co_await reload(storage, instance.id, cancel);
}

} // namespace kiv
