#include "MailHome.h"

#include "fixtures/ServiceStandInPackages.h"

namespace kiv::test {

MailHome::MailHome(bool offersMail)
    : origin(served.path())
{
    namespace Fixture = ServicePackageFixture;
    const Fixture::EnginePackage &engine =
        offersMail ? Fixture::mailCatcher() : Fixture::standIn(ServiceKind::valkey);
    Fixture::publish(origin, engine);
    Fixture::publishCatalogue(origin, key, {engine.package});
    home =
        std::make_unique<ModelInHome>(PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                                      origin.sessionConfiguration());
    home->load();
}

} // namespace kiv::test
