#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace kiv {

/// How far the download and installation of a service engine package has come, as service pages
/// show it: a line of text, a fraction and a line of byte counts.
struct ServiceInstallationProgress
{
    QString message; ///< "Downloading Redis…", "Verifying Redis…"
    std::int64_t receivedBytes = 0;
    std::optional<std::int64_t> totalBytes; ///< none when no total is known

    /// received / total, at most 1; none without a positive total.
    std::optional<double> fraction() const;
    /// "1.5 MB of 3 MB", or "1.5 MB downloaded" without a total; none before the first byte.
    std::optional<QString> detail() const;

    friend bool operator==(const ServiceInstallationProgress &,
                           const ServiceInstallationProgress &) = default;
};

} // namespace kiv
