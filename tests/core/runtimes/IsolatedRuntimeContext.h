#pragma once

#include <QString>

#include "core/runtimes/RuntimeContext.h"

namespace kiv::test {

/// A runtime context that finds nothing of the machine's own: its data root is `<folder>/data`,
/// its home `<folder>/home`, PATH the never-created `<folder>/empty`, and no Homebrew, versioned
/// PHP or Bun folders are searched. Tests add what they mean to be found.
RuntimeContext isolatedRuntimeContext(const QString &folder);

} // namespace kiv::test
