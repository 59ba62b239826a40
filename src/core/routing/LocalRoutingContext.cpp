#include "core/routing/LocalRoutingContext.h"

#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFileInfo>

#include "core/routing/GatewayCertificate.h"

namespace kiv {

namespace {

QCoro::Task<> prepareCertificate(std::shared_ptr<GatewayCertificate> certificate, std::set<QString> hosts,
                                 std::function<bool()> isCurrent, CancellationToken cancel)
{
    co_await certificate->prepare(std::move(hosts), std::move(isCurrent), std::move(cancel));
}

} // namespace

LocalRoutingManager::Context LocalRoutingContext::make(DataRoot root, QString helperProgram,
                                                       SystemdHelperUnits::Location location)
{
    using Definition = SystemdHelperUnits::Definition;
    if (location.setupProgram.isEmpty()) {
        // Installed and built beside the helper it registers.
        location.setupProgram =
            QFileInfo(helperProgram).absoluteDir().filePath(QStringLiteral("kiv-helper-setup"));
    }
    const SystemdHelperUnits units(std::move(location), helperProgram, ::getuid());
    LocalRoutingManager::Context context{.root = root};
    // Shared with the hook, which the manager keeps as long as it lives: the certificate object
    // remembers which names its files were made for.
    auto certificate = std::make_shared<GatewayCertificate>(root);
    context.prepareCertificate = [certificate](std::set<QString> hosts, std::function<bool()> isCurrent,
                                               CancellationToken cancel) {
        return prepareCertificate(certificate, std::move(hosts), std::move(isCurrent), std::move(cancel));
    };
    context.helper = LocalRoutingManager::Helper{
        .standard = LocalHelperService(units, Definition::standard, helperProgram),
        .handover = LocalHelperService(units, Definition::handover, helperProgram),
        .inspection = {},
        .sleep = {},
    };
    return context;
}

} // namespace kiv
