#pragma once

#include <cstdint>

#include <QString>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// An approximate size of an instance folder: a walk that never follows links, never opens a
/// file and stops counting at 100,000 regular files.
struct ServiceDirectorySummary
{
    std::uint64_t bytes = 0;
    std::int64_t files = 0;
    /// The walk stopped at the file limit, so both numbers are lower bounds.
    bool limited = false;

    static constexpr std::int64_t fileLimit = 100'000;

    /// Blocking; meant for a pool thread. Throws KIVError when the folder cannot be walked, the
    /// platform's error for an entry whose attributes cannot be read, CancellationError.
    static ServiceDirectorySummary read(const QString &folder, const CancellationToken &cancel = {});

    friend bool operator==(const ServiceDirectorySummary &, const ServiceDirectorySummary &) = default;
};

} // namespace kiv
