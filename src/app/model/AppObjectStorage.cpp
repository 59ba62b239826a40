#include "app/model/AppObjectStorage.h"

#include "core/services/objectstorage/ObjectStorageClientManager.h"
#include "core/services/objectstorage/ObjectStorageClientRelease.h"

namespace kiv {

AppObjectStorage::AppObjectStorage(ServiceManager &services, PackageSources sources,
                                   std::optional<NetworkSessionConfiguration> downloadSession)
    : m_services(services)
    , m_sources(std::move(sources))
    , m_downloadSession(std::move(downloadSession))
{}

AppObjectStorage::~AppObjectStorage() = default;

std::unique_ptr<ObjectStorageClientManager> AppObjectStorage::makeClient()
{
    const ObjectStorageClientRelease release = ObjectStorageClientRelease::from(m_sources);
    if (!m_source) {
        m_source = std::make_unique<HTTPObjectStorageClientSource>(release, m_downloadSession);
    }
    return std::make_unique<ObjectStorageClientManager>(&m_services, m_source.get(), release);
}

} // namespace kiv
