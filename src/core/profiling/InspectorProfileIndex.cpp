#include "core/profiling/InspectorProfileIndex.h"

#include <algorithm>

namespace kiv {

namespace {

template <typename T> std::vector<T> entry(const std::map<QString, std::vector<T>> &map, const QString &key)
{
    const auto found = map.find(key);
    return found == map.end() ? std::vector<T>() : found->second;
}

} // namespace

InspectorProfileIndex::InspectorProfileIndex(const InspectorProfile &profile, const CancellationToken &cancel)
    : m_functions(profile.functions)
    , m_metricCount(static_cast<int>(profile.metrics.size()))
{
    for (const InspectorProfileFunction &function : profile.functions) {
        cancel.throwIfCancelled();
        m_functionsByID.insert_or_assign(function.id(), function);
    }
    for (const InspectorProfileCall &call : profile.calls) {
        cancel.throwIfCancelled();
        m_incoming[call.calleeID].push_back(call);
        m_outgoing[call.callerID].push_back(call);
    }
    for (const InspectorProfileLine &line : profile.lines) {
        cancel.throwIfCancelled();
        m_sourceLines[line.functionID].push_back(line);
    }
    for (auto &[id, lines] : m_sourceLines) {
        cancel.throwIfCancelled();
        std::stable_sort(lines.begin(), lines.end(),
                         [](const InspectorProfileLine &first, const InspectorProfileLine &second) {
                             return first.line != second.line ? first.line < second.line
                                                              : first.file < second.file;
                         });
    }
}

std::vector<InspectorProfileFunction>
InspectorProfileIndex::sortedFunctions(int metric, const QString &sort, const QString &search,
                                       const CancellationToken &cancel) const
{
    if (metric < 0 || metric >= m_metricCount) {
        return {};
    }
    std::vector<InspectorProfileFunction> kept;
    for (const InspectorProfileFunction &function : m_functions) {
        cancel.throwIfCancelled();
        if (function.matches(search)) {
            kept.push_back(function);
        }
    }
    const auto index = static_cast<std::size_t>(metric);
    const auto key = [&sort, index](const InspectorProfileFunction &function) {
        if (sort == QLatin1String("Calls")) {
            return function.calls;
        }
        return sort == QLatin1String("Self") ? function.selfCosts[index] : function.totalCosts[index];
    };
    std::stable_sort(kept.begin(), kept.end(),
                     [&key](const InspectorProfileFunction &first, const InspectorProfileFunction &second) {
                         const double left = key(first);
                         const double right = key(second);
                         return left != right ? left > right : first.id() < second.id();
                     });
    cancel.throwIfCancelled();
    return kept;
}

std::vector<InspectorProfileCall> InspectorProfileIndex::callers(const QString &functionID, int metric) const
{
    return InspectorProfile::sortedCalls(entry(m_incoming, functionID), metric, m_metricCount);
}

std::vector<InspectorProfileCall> InspectorProfileIndex::callees(const QString &functionID, int metric) const
{
    return InspectorProfile::sortedCalls(entry(m_outgoing, functionID), metric, m_metricCount);
}

std::vector<InspectorProfileLine> InspectorProfileIndex::lines(const QString &functionID) const
{
    return entry(m_sourceLines, functionID);
}

} // namespace kiv
