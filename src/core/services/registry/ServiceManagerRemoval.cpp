#include "core/services/registry/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QPointer>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/instances/ServiceDirectorySummary.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "core/services/registry/ServiceLegacyRuntimeMigration.h"
#include "platform/trash/Trash.h"

namespace kiv {

namespace {

const QString busyInstanceMessage = QStringLiteral("Wait for this service’s current operation to finish.");
const QString changedAfterReview =
    QStringLiteral("The service folder changed after review. Review the removal again.");

/// Takes the reservation away on every way out of the operation that made it.
class Reservation
{
public:
    Reservation(QPointer<ServiceManager> manager, std::function<void()> release)
        : m_manager(std::move(manager))
        , m_release(std::move(release))
    {}
    ~Reservation()
    {
        if (m_manager) {
            m_release();
        }
    }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;

private:
    QPointer<ServiceManager> m_manager;
    std::function<void()> m_release;
};

/// The instance an unlisted marked folder belonged to, as far as its server's stop needs it: its
/// identifier (the folder's name) and kind (its runtime record, written before any server of it
/// ran). None without that record: no server of it can have run.
std::optional<ServiceInstance> unlistedInstance(const QString &folder)
{
    try {
        const std::optional<nlohmann::json> record =
            ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, folder);
        if (!record) {
            return std::nullopt;
        }
        ServiceInstance instance;
        instance.id = QUuid::fromString(folder.section(u'/', -1));
        instance.kind = record->get<ServiceRuntimeBinding>().kind;
        instance.managedUsername = managedUsernameKiv;
        return instance;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

void ServiceManager::removeFromRegistry(const QUuid &instance)
{
    const std::vector<ServiceInstance> previous = m_instances;
    std::erase_if(m_instances, [&](const ServiceInstance &i) { return i.id == instance; });
    try {
        persist();
    } catch (...) {
        m_instances = previous;
        throw;
    }
    m_statuses.erase(instance);
    Q_EMIT changed();
}

QCoro::Task<> ServiceManager::remove(ServiceInstance instance, bool deleteData)
{
    if (m_reservedInstances.contains(instance.id) || m_activeStarts.contains(instance.id)) {
        throw KIVError(busyInstanceMessage);
    }
    reserve(instance.id);
    QPointer<ServiceManager> self(this);
    const QUuid id = instance.id;
    Reservation reservation(self, [this, id] { release(id); });
    const QString folder = directory(instance);
    co_await stop(instance);
    co_await ServiceDataSafety::requireNotInUse(folder);
    if (!self) {
        throw CancellationError();
    }
    removeFromRegistry(id);
    if (deleteData) {
        struct stat status = {};
        const bool isFolder =
            ::lstat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode);
        // A link in the folder's place is removed itself; what it points at is never touched.
        const bool removed =
            isFolder ? removeFolderTree(folder) : (!entryExists(folder) || QFile::remove(folder));
        if (!removed) {
            throw KIVError(
                QStringLiteral("The service was removed, but its data folder could not be deleted: %1")
                    .arg(folder));
        }
    }
}

bool ServiceManager::forgetInterrupted(const QUuid &instance)
{
    if (!find(instance)) {
        return false;
    }
    if (hasOwnedProcess(instance) || m_reservedInstances.contains(instance) ||
        m_activeStarts.contains(instance) || m_stoppingInstances.contains(instance)) {
        throw KIVError(busyInstanceMessage);
    }
    removeFromRegistry(instance);
    return true;
}

void ServiceManager::finishCopy(const ServiceInstance &instance)
{
    UnfinishedServiceCopy::clear(directory(instance));
}

std::vector<ServiceManager::DroppedInstance> ServiceManager::dropUnfinishedCopies()
{
    std::vector<DroppedInstance> names;
    if (m_manifestError) {
        return names;
    }
    std::vector<ServiceInstance> kept;
    std::vector<ServiceInstance> dropped;
    for (const ServiceInstance &instance : m_instances) {
        // A copy this app is making right now is held by its operation; only one a crash ended is taken.
        const bool idle = !hasOwnedProcess(instance.id) && !m_reservedInstances.contains(instance.id) &&
                          !m_activeStarts.contains(instance.id) && !m_stoppingInstances.contains(instance.id);
        const std::optional<UnfinishedServiceCopy::Work> work =
            idle ? UnfinishedServiceCopy::markedWork(directory(instance)) : std::nullopt;
        if (work == UnfinishedServiceCopy::Work::addition) {
            // Registered before the app ended: the addition was complete.
            try {
                UnfinishedServiceCopy::clear(directory(instance));
            } catch (const std::exception &) {
            }
            kept.push_back(instance);
        } else if (work) {
            names.push_back({.name = instance.name, .work = *work});
            dropped.push_back(instance);
        } else {
            kept.push_back(instance);
        }
    }
    if (dropped.empty()) {
        return names;
    }
    // Nothing is saved here: services.json keeps the dropped copies (after the others) until
    // their servers have ended.
    m_instances = std::move(kept);
    for (const ServiceInstance &instance : dropped) {
        m_statuses.erase(instance.id);
        m_runtimeMigrations.erase(instance.id);
        m_legacyMigration->forgetCandidate(instance.id);
        m_droppedCopies.push_back(instance);
    }
    Q_EMIT changed();
    return names;
}

bool ServiceManager::isDroppedCopy(const QUuid &instance) const
{
    return std::any_of(m_droppedCopies.begin(), m_droppedCopies.end(),
                       [&](const ServiceInstance &copy) { return copy.id == instance; });
}

void ServiceManager::forgetDroppedCopy(const QUuid &instance)
{
    const std::vector<ServiceInstance> previous = m_droppedCopies;
    std::erase_if(m_droppedCopies, [&](const ServiceInstance &copy) { return copy.id == instance; });
    try {
        persist();
    } catch (...) {
        m_droppedCopies = previous;
        throw;
    }
}

QCoro::Task<> ServiceManager::removeUnfinishedFolders()
{
    if (m_manifestError) {
        co_return;
    }
    std::set<QString> listed;
    for (const ServiceInstance &instance : m_instances) {
        listed.insert(StoredJson::uuid(instance.id));
    }
    auto finding = [services = m_context.root.services(), listed] {
        QStringList marked;
        if (!entryExists(services)) {
            return marked;
        }
        for (const QString &name : folderEntryNames(services)) {
            // Only an instance folder's own name: the upper-case UUID the registry gives it.
            const QUuid id = QUuid::fromString(name);
            if (!id.isNull() && StoredJson::uuid(id) == name && !listed.contains(name) &&
                UnfinishedServiceCopy::isMarked(services + u'/' + name)) {
                marked << services + u'/' + name;
            }
        }
        return marked;
    };
    QPointer<ServiceManager> self(this);
    QStringList folders;
    try {
        folders = co_await runInBackground(std::move(finding));
    } catch (const std::exception &) {
        co_return; // an unreadable services folder is left for the next launch
    }
    for (const QString &folder : folders) {
        if (!self) {
            co_return;
        }
        const auto dropped =
            std::find_if(m_droppedCopies.begin(), m_droppedCopies.end(),
                         [&](const ServiceInstance &copy) { return directory(copy) == folder; });
        const bool saved = dropped != m_droppedCopies.end();
        // A folder an earlier launch already took off the list may still hold a server too.
        const std::optional<ServiceInstance> owner =
            saved ? std::optional(*dropped) : unlistedInstance(folder);
        if (owner) {
            // The server the ended app started on a database copy may still be shutting down, or
            // outlive it; it is KIV's own, so it is stopped rather than left holding the folder.
            const ServiceInstance copy = *owner;
            bool stopped = true;
            try {
                co_await stopLeftoverServer(copy);
            } catch (const std::exception &) {
                stopped = false; // the copy stays saved, and its folder, until its server has ended
            }
            if (!self) {
                co_return;
            }
            if (!stopped) {
                continue;
            }
            try {
                if (saved) {
                    forgetDroppedCopy(copy.id);
                }
            } catch (const std::exception &) {
                continue; // still saved: its folder stays for the next launch to find it again
            }
        }
        try {
            // Another process may still use the data.
            co_await ServiceDataSafety::requireNotInUse(folder);
        } catch (const std::exception &) {
            continue;
        }
        auto removing = [folder] { (void)UnfinishedServiceCopy::removeMarkedFolder(folder); };
        co_await runInBackground(std::move(removing));
    }
}

void ServiceManager::requireStoppedForRemoval(const ServiceInstance &instance) const
{
    const ServiceInstance *registered = find(instance.id);
    if (!registered || *registered != instance) {
        throw KIVError(QStringLiteral(
            "The service changed after it was selected. Review the current instance before removing it."));
    }
    const ServiceStatus::Phase phase = status(instance.id).phase;
    if (hasOwnedProcess(instance.id) || m_activeStarts.contains(instance.id) ||
        m_reservedInstances.contains(instance.id) || m_stoppingInstances.contains(instance.id) ||
        phase == ServiceStatus::Phase::starting || phase == ServiceStatus::Phase::running) {
        throw KIVError(QStringLiteral("Stop this service and wait for its current operation to finish before "
                                      "moving its data to Trash."));
    }
}

std::uint64_t ServiceManager::removalDirectoryIdentity(const QString &folder)
{
    for (const QString &path : {parentPath(folder), folder}) {
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            throwSystemError(errno, path);
        }
        if (!S_ISDIR(status.st_mode)) {
            throw KIVError(QStringLiteral(
                "The service data folder was replaced by a link. Its contents were left untouched."));
        }
    }
    struct statx status = {};
    if (::statx(AT_FDCWD, QFile::encodeName(folder).constData(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME,
                &status) != 0) {
        throwSystemError(errno, folder);
    }
    if (!(status.stx_mask & STATX_INO)) {
        throw KIVError(QStringLiteral("The service data folder could not be identified."));
    }
    std::uint64_t identity = status.stx_ino;
    if (status.stx_mask & STATX_BTIME) {
        // ext4 gives a freed inode number straight to the next new folder, so a folder deleted and
        // made again would pass for the reviewed one; its birth time tells them apart.
        const std::uint64_t born =
            std::uint64_t(status.stx_btime.tv_sec) * 1'000'000'000U + status.stx_btime.tv_nsec;
        identity ^= born * 0x9E3779B97F4A7C15ULL;
    }
    return identity;
}

QCoro::Task<ServiceRemovalPlan> ServiceManager::removalPlan(ServiceInstance instance,
                                                            CancellationToken cancel)
{
    requireStoppedForRemoval(instance);
    reserve(instance.id);
    QPointer<ServiceManager> self(this);
    const QUuid id = instance.id;
    Reservation reservation(self, [this, id] { release(id); });
    const QString folder = directory(instance);
    co_await ServiceDataSafety::requireNotInUse(folder, cancel);
    const std::uint64_t before = removalDirectoryIdentity(folder);
    auto measuring = [folder, cancel] { return ServiceDirectorySummary::read(folder, cancel); };
    const ServiceDirectorySummary summary = co_await runInBackground(std::move(measuring));
    cancel.throwIfCancelled();
    if (removalDirectoryIdentity(folder) != before) {
        throw KIVError(QStringLiteral(
            "The service folder changed while its size was checked. Review it again before removing it."));
    }
    co_return ServiceRemovalPlan{.instance = instance,
                                 .directory = folder,
                                 .approximateBytes = summary.bytes,
                                 .fileCount = summary.files,
                                 .countWasLimited = summary.limited,
                                 .fileNumber = before};
}

QCoro::Task<QString> ServiceManager::moveToTrash(ServiceRemovalPlan plan)
{
    requireStoppedForRemoval(plan.instance);
    const QString folder = directory(plan.instance);
    const auto requireReviewed = [&] {
        if (folder != plan.directory || removalDirectoryIdentity(folder) != plan.fileNumber) {
            throw KIVError(changedAfterReview);
        }
    };
    requireReviewed();
    reserve(plan.instance.id);
    QPointer<ServiceManager> self(this);
    const QUuid id = plan.instance.id;
    Reservation reservation(self, [this, id] { release(id); });
    co_await ServiceDataSafety::requireNotInUse(folder);
    if (!self) {
        throw CancellationError();
    }
    requireReviewed();
    QString location;
    try {
        location = Trash::moveToTrash(folder);
    } catch (const std::runtime_error &error) {
        throw KIVError(QString::fromUtf8(error.what()) + u'.');
    }
    try {
        removeFromRegistry(id);
    } catch (...) {
        if (!entryExists(folder)) {
            // Put the data back where the registry still expects it; a failure leaves it in the Trash.
            (void)::rename(QFile::encodeName(location).constData(), QFile::encodeName(folder).constData());
        }
        throw;
    }
    co_return location;
}

} // namespace kiv
