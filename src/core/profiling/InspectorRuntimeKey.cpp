#include "core/profiling/InspectorRuntimeKey.h"

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/Sha256.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

QString inspectorRuntimeKey(const RuntimeInstallation &runtime)
{
    const QString text = canonicalPath(runtime.executablePath) + u'\n' + runtime.version;
    return Sha256::hexDigest(text.toUtf8());
}

} // namespace kiv
