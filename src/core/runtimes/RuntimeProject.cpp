#include "core/runtimes/RuntimeProject.h"

#include "core/foundation/BoundedFile.h"

namespace kiv::RuntimeProject {

QByteArray read(const QString &path, std::int64_t limit)
{
    return BoundedFile::read(path, limit);
}

} // namespace kiv::RuntimeProject
