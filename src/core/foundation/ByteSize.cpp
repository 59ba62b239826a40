#include "core/foundation/ByteSize.h"

#include <array>
#include <cmath>

#include <QLocale>

namespace kiv {

namespace {

/// `bytes` in the largest unit of `base` that keeps the number at 1 or more, with one decimal.
/// The unit names are the desktop's for both bases ("KB", not "kB" or "KiB"), as every size in
/// the app's own sentences is written.
QString sizeText(std::int64_t bytes, double base)
{
    const QLocale locale;
    if (std::llabs(bytes) < static_cast<std::int64_t>(base)) {
        return locale.toString(static_cast<qlonglong>(bytes)) +
               (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    static constexpr std::array units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / base;
    std::size_t unit = 0;
    // Rounded to one decimal, 999.96 KB would read "1,000.0 KB": that is the next unit's 1.0.
    while (unit + 1 < units.size() && std::abs(std::round(value * 10) / 10) >= base) {
        value /= base;
        ++unit;
    }
    return locale.toString(value, 'f', 1) + u' ' + QLatin1String(units[unit]);
}

} // namespace

QString fileSizeText(std::int64_t bytes)
{
    return sizeText(bytes, 1000.0);
}

QString memorySizeText(std::int64_t bytes)
{
    return sizeText(bytes, 1024.0);
}

} // namespace kiv
