#include "core/foundation/UpdateCheckFrequency.h"

namespace kiv {

QString rawValue(UpdateCheckFrequency frequency)
{
    switch (frequency) {
    case UpdateCheckFrequency::manual:
        return QStringLiteral("manual");
    case UpdateCheckFrequency::daily:
        return QStringLiteral("daily");
    case UpdateCheckFrequency::weekly:
        return QStringLiteral("weekly");
    }
    Q_UNREACHABLE();
}

QString title(UpdateCheckFrequency frequency)
{
    switch (frequency) {
    case UpdateCheckFrequency::manual:
        return QStringLiteral("Manually");
    case UpdateCheckFrequency::daily:
        return QStringLiteral("Daily");
    case UpdateCheckFrequency::weekly:
        return QStringLiteral("Weekly");
    }
    Q_UNREACHABLE();
}

std::optional<std::chrono::seconds> interval(UpdateCheckFrequency frequency)
{
    switch (frequency) {
    case UpdateCheckFrequency::manual:
        return std::nullopt;
    case UpdateCheckFrequency::daily:
        return std::chrono::seconds(86'400);
    case UpdateCheckFrequency::weekly:
        return std::chrono::seconds(604'800);
    }
    Q_UNREACHABLE();
}

std::optional<UpdateCheckFrequency> updateCheckFrequencyFromRawValue(const QString &raw)
{
    for (const UpdateCheckFrequency frequency : allUpdateCheckFrequencies) {
        if (rawValue(frequency) == raw) {
            return frequency;
        }
    }
    return std::nullopt;
}

bool isDue(UpdateCheckFrequency frequency, const std::optional<QDateTime> &lastCheck, const QDateTime &now)
{
    const std::optional<std::chrono::seconds> every = interval(frequency);
    if (!every) {
        return false;
    }
    if (!lastCheck) {
        return true;
    }
    return lastCheck->msecsTo(now) >= std::chrono::milliseconds(*every).count();
}

} // namespace kiv
