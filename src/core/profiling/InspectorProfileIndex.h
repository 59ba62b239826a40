#pragma once

#include <map>
#include <vector>

#include <QString>

#include "core/foundation/CancellationToken.h"
#include "core/profiling/InspectorProfile.h"

namespace kiv {

/// Look-ups over one profile for the profile explorer: functions by id, the calls into and out of
/// each function, and each function's source lines in line order. Built once, then read only; the
/// build and the function table stop with CancellationError when `cancel` fires.
class InspectorProfileIndex
{
public:
    explicit InspectorProfileIndex(const InspectorProfile &profile, const CancellationToken &cancel = {});

    const std::map<QString, InspectorProfileFunction> &functionsByID() const { return m_functionsByID; }
    const std::vector<InspectorProfileFunction> &functions() const { return m_functions; }
    int metricCount() const { return m_metricCount; }

    /// The functions whose name (or else file) contains `search` ignoring case, ordered by "Calls",
    /// "Self" or (any other word) total cost in `metric`, largest first, ties by id.
    std::vector<InspectorProfileFunction> sortedFunctions(int metric, const QString &sort,
                                                          const QString &search,
                                                          const CancellationToken &cancel = {}) const;
    std::vector<InspectorProfileCall> callers(const QString &functionID, int metric) const;
    std::vector<InspectorProfileCall> callees(const QString &functionID, int metric) const;
    /// Ascending line, ties by file.
    std::vector<InspectorProfileLine> lines(const QString &functionID) const;

private:
    std::map<QString, InspectorProfileFunction> m_functionsByID;
    std::vector<InspectorProfileFunction> m_functions;
    std::map<QString, std::vector<InspectorProfileCall>> m_incoming;
    std::map<QString, std::vector<InspectorProfileCall>> m_outgoing;
    std::map<QString, std::vector<InspectorProfileLine>> m_sourceLines;
    int m_metricCount = 0;
};

} // namespace kiv
