#pragma once

#include <memory>

#include <QTemporaryDir>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/foundation/DataRoot.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

/// A registry over a temporary data root whose PostgreSQL engine comes from a signed package on
/// loopback, as the app's is.
class PackagedPostgresRegistry
{
public:
    PackagedPostgresRegistry()
        : m_origin(m_served.path())
    {
        ServicePackageFixture::publish(m_origin, ServicePackageFixture::postgreSQL());
        ServicePackageFixture::publishCatalogue(m_origin, m_key,
                                                {ServicePackageFixture::postgreSQL().package});
        m_configuration = {.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
        m_engines = std::make_unique<PackagedServiceEngines>(m_dataRoot.path(), m_configuration,
                                                             m_origin.sessionConfiguration());
        reopen();
    }
    ~PackagedPostgresRegistry() { close(); }

    /// The registry as a new launch of the app builds it.
    void reopen()
    {
        services =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
    }
    /// Stops what the registry runs and lets go of the data root, for an app of its own.
    void close()
    {
        if (services) {
            awaitWithin(services->stopAll());
        }
        services.reset();
    }

    const PrebuiltServiceDownload::Configuration &configuration() const { return m_configuration; }
    QString dataRoot() const { return m_dataRoot.path(); }
    /// What client runs against a server outside KIV need here.
    ExternalDatabaseClient::Context context() const
    {
        return {m_dataRoot.path(), m_configuration, ExternalDatabaseClient::SearchPlaces::standard()};
    }

private:
    TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    LoopbackPackageOrigin m_origin;
    TestSigningKey m_key;
    PrebuiltServiceDownload::Configuration m_configuration;
    std::unique_ptr<PackagedServiceEngines> m_engines;

public:
    // Declared last so it goes first: the registry uses the engines.
    std::unique_ptr<ServiceManager> services;
};

} // namespace kiv::test
