#include "support/PHPProfilePreparation.h"

#include <utility>

#include "core/foundation/DataRoot.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::test {

QCoro::Task<QString> preparePHPProfile(QString executable, QString root, CancellationToken cancel)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    const PrebuiltPHPDownload::Configuration noPackages;
    const PHPConfigurationProfile profile = co_await PHPConfiguration::prepare(
        std::move(executable), DataRoot(std::move(root)), noPackages, std::move(cancel));
    co_return profile.directory;
}

} // namespace kiv::test
