#include "app/model/AppModel.h"
#include "core/services/objectstorage/ObjectStorageClientManager.h"
#include "core/services/objectstorage/ObjectStorageClientRelease.h"

namespace kiv {

std::unique_ptr<ObjectStorageClientManager> AppModel::makeObjectStorageClient()
{
    const ObjectStorageClientRelease release = ObjectStorageClientRelease::from(m_settings.sources);
    if (!m_objectStorageClientSource) {
        m_objectStorageClientSource =
            std::make_unique<HTTPObjectStorageClientSource>(release, m_settings.downloadSession);
    }
    return std::make_unique<ObjectStorageClientManager>(m_services.get(), m_objectStorageClientSource.get(),
                                                        release);
}

} // namespace kiv
