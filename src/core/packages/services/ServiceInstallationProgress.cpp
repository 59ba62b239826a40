#include "core/packages/services/ServiceInstallationProgress.h"

#include "core/foundation/ByteSize.h"
#include <algorithm>

namespace kiv {

std::optional<double> ServiceInstallationProgress::fraction() const
{
    if (!totalBytes || *totalBytes <= 0) {
        return std::nullopt;
    }
    return std::min(1.0, static_cast<double>(receivedBytes) / static_cast<double>(*totalBytes));
}

std::optional<QString> ServiceInstallationProgress::detail() const
{
    if (receivedBytes < 1) {
        return std::nullopt;
    }
    if (!totalBytes || *totalBytes < 1) {
        return fileSizeText(receivedBytes) + QStringLiteral(" downloaded");
    }
    return fileSizeText(receivedBytes) + QStringLiteral(" of ") + fileSizeText(*totalBytes);
}

} // namespace kiv
