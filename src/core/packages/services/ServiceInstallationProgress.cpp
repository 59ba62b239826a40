#include "core/packages/services/ServiceInstallationProgress.h"

#include <algorithm>

#include <QLocale>

namespace kiv {

namespace {

QString fileSize(std::int64_t bytes)
{
    // Decimal units, as file sizes are shown elsewhere on the desktop.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace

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
        return fileSize(receivedBytes) + QStringLiteral(" downloaded");
    }
    return fileSize(receivedBytes) + QStringLiteral(" of ") + fileSize(*totalBytes);
}

} // namespace kiv
