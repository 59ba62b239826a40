#include "core/software/BunRuntimeCommand.h"

#include <QProcessEnvironment>

namespace kiv::BunRuntimeCommand {

std::set<QString> probeRemovingEnvironment()
{
    std::set<QString> names{
        QStringLiteral("BUN_OPTIONS"),
        QStringLiteral("LD_LIBRARY_PATH"),
        QStringLiteral("LD_PRELOAD"),
        QStringLiteral("LD_AUDIT"),
    };
    for (const QString &name : QProcessEnvironment::systemEnvironment().keys()) {
        if (name.startsWith(QLatin1StringView("DYLD_"))) {
            names.insert(name);
        }
    }
    return names;
}

} // namespace kiv::BunRuntimeCommand
