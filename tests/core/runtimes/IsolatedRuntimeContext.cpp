#include "core/runtimes/IsolatedRuntimeContext.h"

namespace kiv::test {

RuntimeContext isolatedRuntimeContext(const QString &folder)
{
    RuntimeContext context{.root = DataRoot(folder + QStringLiteral("/data"))};
    context.home = folder + QStringLiteral("/home");
    context.environment = {{QStringLiteral("PATH"), folder + QStringLiteral("/empty")},
                           {QStringLiteral("KIV_HOME"), context.root.path()}};
    context.homebrewPrefixes = {};
    context.versionedPHPFolders = {};
    context.bunFolders = {};
    return context;
}

} // namespace kiv::test
