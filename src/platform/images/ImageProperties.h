#pragma once

#include <cstdint>
#include <optional>

#include <QByteArray>

namespace kiv {

/// What an image file says about itself, read from its headers without decoding a pixel: the
/// number of frames and the size a decoder draws them at. Knows PNG (and animated PNG), GIF, JPEG, WebP and
/// AVIF; anything else, or bytes that break their format's framing, is no image.
struct ImageProperties
{
    std::int64_t frames = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    static std::optional<ImageProperties> read(const QByteArray &bytes);
};

} // namespace kiv
