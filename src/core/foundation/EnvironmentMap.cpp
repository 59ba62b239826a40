#include "core/foundation/EnvironmentMap.h"

#include <QProcessEnvironment>

namespace kiv {

EnvironmentMap currentEnvironment()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    EnvironmentMap environment;
    const QStringList names = system.keys();
    for (const QString &name : names) {
        environment.emplace(name, system.value(name));
    }
    return environment;
}

} // namespace kiv
