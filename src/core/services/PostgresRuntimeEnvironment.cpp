#include "core/services/PostgresRuntimeEnvironment.h"

#include <QDir>
#include <QFileInfo>

namespace kiv::PostgresRuntimeEnvironment {

EnvironmentMap forExecutable(const QString &program)
{
    const QString library = QFileInfo(program).absolutePath() + QStringLiteral("/../lib");
    if (!QFileInfo(library).isDir()) {
        return {};
    }
    return {{QStringLiteral("LD_LIBRARY_PATH"), QDir::cleanPath(library)}};
}

} // namespace kiv::PostgresRuntimeEnvironment
