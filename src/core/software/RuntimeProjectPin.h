#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// A runtime version a project asks for, and the file it came from.
struct RuntimeProjectPin
{
    QString version;               ///< as found: an explicit value untrimmed, a pin file's trimmed
    std::optional<QString> source; ///< the manifest or pin file; none for an explicit pin
    friend bool operator==(const RuntimeProjectPin &, const RuntimeProjectPin &) = default;
};

} // namespace kiv
