#pragma once

#include <QDateTime>
#include <QString>

namespace kiv::UpdateTimes {

/// Hour and minute in the user's locale, with its AM/PM marker where it uses one: "3:05 PM".
QString timeOfDay(const QDateTime &time);
/// The abbreviated month, the day, then the time of day, without year or seconds: "Dec 19, 3:05 PM".
QString dayAndTime(const QDateTime &time);

} // namespace kiv::UpdateTimes
