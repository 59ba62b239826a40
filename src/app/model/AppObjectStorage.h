#pragma once

#include <memory>
#include <optional>

#include "core/packages/transfer/NetworkSessionConfiguration.h"
#include "core/packages/trust/PackageSources.h"

namespace kiv {

class ObjectStorageClientManager;
class ObjectStorageClientSource;
class ServiceManager;

/// The object-storage command-line client of the storage services: the managers the pages own
/// over the app's package hosts and download session, which share one download source. Owned by
/// the app's model, which outlives the managers it makes.
class AppObjectStorage final
{
public:
    /// `services` outlives this; `sources` and `downloadSession` are the model's settings.
    AppObjectStorage(ServiceManager &services, PackageSources sources,
                     std::optional<NetworkSessionConfiguration> downloadSession);
    ~AppObjectStorage();
    AppObjectStorage(const AppObjectStorage &) = delete;
    AppObjectStorage &operator=(const AppObjectStorage &) = delete;

    /// A manager of the client for a page to own; it uses this object's download source.
    std::unique_ptr<ObjectStorageClientManager> makeClient();

private:
    ServiceManager &m_services;
    PackageSources m_sources;
    std::optional<NetworkSessionConfiguration> m_downloadSession;
    /// Made with the first client.
    std::unique_ptr<ObjectStorageClientSource> m_source;
};

} // namespace kiv
