#include "core/profiling/InspectorProfile.h"

#include "core/foundation/ByteSize.h"
#include <algorithm>
#include <cmath>
#include <limits>

#include <QLocale>

namespace kiv {

QString InspectorProfileFunction::identifier(const QString &file, const QString &name)
{
    return file + QChar(u'\0') + name;
}

QString InspectorProfileFunction::id() const
{
    return identifier(file, name);
}

bool InspectorProfileFunction::matches(const QString &search) const
{
    return search.isEmpty() || name.contains(search, Qt::CaseInsensitive) ||
           file.contains(search, Qt::CaseInsensitive);
}

QString InspectorProfileCall::id() const
{
    const QChar separator(u'\x01');
    return callerID + separator + calleeID + separator + sourceFile + separator +
           QString::number(sourceLine.value_or(0)) + QLatin1Char(':') +
           QString::number(targetLine.value_or(0));
}

QString InspectorProfileLine::id() const
{
    const QChar separator(u'\x01');
    return functionID + separator + file + separator + QString::number(line);
}

std::vector<InspectorProfileCall> InspectorProfile::sortedCalls(std::vector<InspectorProfileCall> calls,
                                                                int metric, int metricCount)
{
    if (metric < 0 || metric >= metricCount) {
        return {};
    }
    const auto index = static_cast<std::size_t>(metric);
    std::stable_sort(calls.begin(), calls.end(),
                     [index](const InspectorProfileCall &first, const InspectorProfileCall &second) {
                         if (first.costs[index] != second.costs[index]) {
                             return first.costs[index] > second.costs[index];
                         }
                         return first.id() < second.id();
                     });
    return calls;
}

std::vector<InspectorProfileCall> InspectorProfile::callers(const QString &functionID, int metric) const
{
    std::vector<InspectorProfileCall> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&functionID](const InspectorProfileCall &call) { return call.calleeID == functionID; });
    return sortedCalls(std::move(found), metric, static_cast<int>(metrics.size()));
}

std::vector<InspectorProfileCall> InspectorProfile::callees(const QString &functionID, int metric) const
{
    std::vector<InspectorProfileCall> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&functionID](const InspectorProfileCall &call) { return call.callerID == functionID; });
    return sortedCalls(std::move(found), metric, static_cast<int>(metrics.size()));
}

QString InspectorProfile::formatted(double value, int metric) const
{
    if (metric < 0 || metric >= static_cast<int>(metrics.size())) {
        return QStringLiteral("\u2014");
    }
    const QString name = metrics[static_cast<std::size_t>(metric)].toLower();
    const auto milliseconds = [](double ms) { return QString::asprintf("%.3f ms", ms); };
    if (name.contains(QLatin1String("10ns"))) {
        return milliseconds(value / 100'000);
    }
    if (name == QLatin1String("time") || name.contains(QLatin1String("microsecond"))) {
        return milliseconds(value / 1'000);
    }
    if (name.contains(QLatin1String("nanosecond"))) {
        return milliseconds(value / 1'000'000);
    }
    if (name.contains(QLatin1String("byte")) || name == QLatin1String("memory")) {
        constexpr double largest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
        const std::int64_t bytes = std::isnan(value) || value >= largest
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(value);
        return memorySizeText(bytes);
    }
    return QLocale().toString(std::round(value), 'f', 0);
}

} // namespace kiv
