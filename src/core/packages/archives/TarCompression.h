#pragma once

namespace kiv {

/// The compression layer of a tar archive, always named by the caller and never guessed.
enum class TarCompression
{
    gzip,
    xz,
    bzip2,
};

} // namespace kiv
