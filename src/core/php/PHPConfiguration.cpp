#include "core/php/PHPConfiguration.h"

#include "core/foundation/FileCommit.h"

namespace kiv::PHPConfiguration {

void writePrivate(QByteArrayView bytes, const QString &path)
{
    // The new file gets its mode before it is renamed into place, so the content is never
    // readable by others, not even for a moment.
    FileCommit::writeAtomically(path, bytes, 0600);
}

} // namespace kiv::PHPConfiguration
