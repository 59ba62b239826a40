#pragma once

#include "core/packages/archives/TarReading.h"

namespace kiv {

/// Tar archives read through libarchive with the format fixed: the code of the module
/// `kiv-libarchive.so`.
class LibarchiveTarReading : public TarReading
{
public:
    std::unique_ptr<Archive> open(const QString &path, TarCompression compression) const override;
};

} // namespace kiv
