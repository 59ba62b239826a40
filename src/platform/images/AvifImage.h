#pragma once

#include <optional>

#include <QByteArray>

#include "platform/images/ImageProperties.h"

namespace kiv::AvifImage {

/// The size and frame count an AVIF file declares, from its box structure: the image spatial
/// extents ("ispe") associated with the primary item, and for an image sequence the largest size
/// and sample count of its tracks. None when the boxes are cut short or give no size.
std::optional<ImageProperties> read(const QByteArray &bytes);

} // namespace kiv::AvifImage
