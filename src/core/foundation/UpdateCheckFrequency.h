#pragma once

#include <array>
#include <chrono>
#include <optional>

#include <QDateTime>
#include <QString>

namespace kiv {

/// How often automatic update checks run; stored by its raw value in the app's preferences.
enum class UpdateCheckFrequency
{
    manual,
    daily,
    weekly,
};

inline constexpr std::array allUpdateCheckFrequencies{
    UpdateCheckFrequency::manual,
    UpdateCheckFrequency::daily,
    UpdateCheckFrequency::weekly,
};

QString rawValue(UpdateCheckFrequency frequency);
QString title(UpdateCheckFrequency frequency);
/// Time between automatic checks; none for `manual`.
std::optional<std::chrono::seconds> interval(UpdateCheckFrequency frequency);
/// Accepts exactly the three raw values, case included.
std::optional<UpdateCheckFrequency> updateCheckFrequencyFromRawValue(const QString &raw);

/// Whether an automatic check should run now. A last check in the future is not due.
bool isDue(UpdateCheckFrequency frequency, const std::optional<QDateTime> &lastCheck, const QDateTime &now);

} // namespace kiv
