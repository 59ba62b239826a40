#include "app/views/updates/UpdateTimes.h"

#include <QLocale>

namespace kiv::UpdateTimes {

QString timeOfDay(const QDateTime &time)
{
    const QLocale locale;
    return locale.toString(time.toLocalTime().time(), locale.timeFormat(QLocale::ShortFormat));
}

QString dayAndTime(const QDateTime &time)
{
    const QLocale locale;
    return locale.toString(time.toLocalTime().date(), QStringLiteral("MMM d")) + QStringLiteral(", ") +
           timeOfDay(time);
}

} // namespace kiv::UpdateTimes
