#include "core/profiling/InspectorProfileGraph.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kiv {

namespace {

constexpr int mostFrames = 5'000;
constexpr int mostRows = 96;
constexpr double narrowest = 5e-5;

double positive(double value)
{
    return std::isnan(value) || value < 0 ? 0 : value;
}

class Layout
{
public:
    Layout(const InspectorProfile &profile, std::size_t metric, int frameLimit, int rowLimit)
        : m_metric(metric)
        , m_frameLimit(frameLimit)
        , m_rowLimit(rowLimit)
    {
        for (const InspectorProfileFunction &function : profile.functions) {
            m_functions.emplace(function.id(), &function);
        }
        for (const InspectorProfileCall &call : profile.calls) {
            if (call.costs[metric] > 0) {
                m_outgoing[call.callerID].push_back(call);
                m_called.insert(call.calleeID);
            }
        }
        for (auto &[caller, calls] : m_outgoing) {
            calls = InspectorProfile::sortedCalls(std::move(calls), static_cast<int>(metric),
                                                  static_cast<int>(profile.metrics.size()));
        }
    }

    bool isCalled(const QString &id) const { return m_called.contains(id); }
    const std::map<QString, std::vector<InspectorProfileCall>> &outgoing() const { return m_outgoing; }
    const InspectorProfileFunction *function(const QString &id) const
    {
        const auto found = m_functions.find(id);
        return found == m_functions.end() ? nullptr : found->second;
    }

    void frame(const QString &functionID, const QString &path, int depth, std::set<QString> ancestors,
               double start, double width, double cost)
    {
        if (!(width >= narrowest) || static_cast<int>(m_graph.frames.size()) >= m_frameLimit) {
            m_graph.isTruncated = true;
            return;
        }
        const bool recursive = ancestors.contains(functionID);
        const auto children = m_outgoing.find(functionID);
        const bool hasChildren = children != m_outgoing.end() && !children->second.empty();
        InspectorProfileFrame::Kind kind =
            recursive ? InspectorProfileFrame::Kind::recursive : InspectorProfileFrame::Kind::function;
        bool expand = !recursive;
        const bool lastRow = depth >= m_rowLimit - 1;
        if (lastRow) {
            if (!recursive && hasChildren) {
                kind = InspectorProfileFrame::Kind::truncated;
            }
            expand = !recursive && !hasChildren;
        }
        m_graph.frames.push_back({path, functionID, depth, start, width, cost, kind});
        const InspectorProfileFunction *owner = function(functionID);
        if (!expand || owner == nullptr) {
            if (lastRow && hasChildren) {
                m_graph.isTruncated = true;
            }
            return;
        }
        if (!hasChildren) {
            return;
        }
        const double own = positive(owner->selfCosts[m_metric]);
        double whole = own;
        for (const InspectorProfileCall &call : children->second) {
            whole += call.costs[m_metric];
        }
        if (!(whole > 0)) {
            return;
        }
        ancestors.insert(functionID);
        double at = start;
        const std::vector<InspectorProfileCall> calls = children->second;
        for (std::size_t index = 0; index < calls.size(); ++index) {
            const double share = calls[index].costs[m_metric] / whole;
            frame(calls[index].calleeID, path + QLatin1Char('/') + QString::number(index), depth + 1,
                  ancestors, at, width * share, cost * share);
            at += width * share;
        }
        if (own > 0 && static_cast<int>(m_graph.frames.size()) < m_frameLimit) {
            m_graph.frames.push_back({path + QStringLiteral("/self"), functionID, depth + 1, at,
                                      width * (own / whole), cost * (own / whole),
                                      InspectorProfileFrame::Kind::selfCost});
        }
    }

    InspectorProfileGraph m_graph;

private:
    std::size_t m_metric;
    int m_frameLimit;
    int m_rowLimit;
    std::map<QString, const InspectorProfileFunction *> m_functions;
    std::map<QString, std::vector<InspectorProfileCall>> m_outgoing;
    std::set<QString> m_called;
};

} // namespace

QString InspectorProfileFrame::kindText(Kind kind)
{
    switch (kind) {
    case Kind::function:
        return QStringLiteral("function");
    case Kind::recursive:
        return QStringLiteral("recursive");
    case Kind::selfCost:
        return QStringLiteral("selfCost");
    case Kind::truncated:
        return QStringLiteral("truncated");
    }
    return {};
}

std::optional<InspectorProfileFrame::Kind> InspectorProfileFrame::kindFromText(const QString &text)
{
    for (const Kind kind : {Kind::function, Kind::recursive, Kind::selfCost, Kind::truncated}) {
        if (kindText(kind) == text) {
            return kind;
        }
    }
    return std::nullopt;
}

InspectorProfileGraph InspectorProfileGraph::build(const InspectorProfile &profile, int metric,
                                                   const std::optional<QString> &rootID, int maximumFrames,
                                                   int maximumDepth)
{
    if (metric < 0 || metric >= static_cast<int>(profile.metrics.size()) || maximumFrames < 1 ||
        maximumDepth < 1) {
        return {};
    }
    const auto index = static_cast<std::size_t>(metric);
    Layout layout(profile, index, std::min(maximumFrames, mostFrames), std::min(maximumDepth, mostRows));

    std::vector<const InspectorProfileFunction *> candidates;
    for (const InspectorProfileFunction &function : profile.functions) {
        if (function.totalCosts[index] > 0) {
            candidates.push_back(&function);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [index](const auto *first, const auto *second) {
        return first->totalCosts[index] != second->totalCosts[index]
                   ? first->totalCosts[index] > second->totalCosts[index]
                   : first->id() < second->id();
    });
    std::vector<const InspectorProfileFunction *> roots;
    if (rootID && layout.function(*rootID)) {
        roots.push_back(layout.function(*rootID));
    } else {
        for (const auto *candidate : candidates) {
            if (!layout.isCalled(candidate->id())) {
                roots.push_back(candidate);
            }
        }
        if (!rootID) {
            // Functions reached only through call cycles get a root of their own.
            std::set<QString> marked;
            const auto mark = [&](const QString &from) {
                std::vector<QString> stack{from};
                while (!stack.empty()) {
                    const QString id = stack.back();
                    stack.pop_back();
                    if (!marked.insert(id).second) {
                        continue;
                    }
                    if (const auto calls = layout.outgoing().find(id); calls != layout.outgoing().end()) {
                        for (const InspectorProfileCall &call : calls->second) {
                            stack.push_back(call.calleeID);
                        }
                    }
                }
            };
            for (const auto *root : roots) {
                mark(root->id());
            }
            for (const auto *candidate : candidates) {
                if (!marked.contains(candidate->id())) {
                    roots.push_back(candidate);
                    mark(candidate->id());
                }
            }
        }
    }
    double sum = 0;
    for (const auto *root : roots) {
        sum += positive(root->totalCosts[index]);
    }
    if (!(sum > 0) || !std::isfinite(sum)) {
        return {};
    }
    double start = 0;
    for (std::size_t position = 0; position < roots.size(); ++position) {
        const double cost = positive(roots[position]->totalCosts[index]);
        layout.frame(roots[position]->id(), QString::number(position), 0, {}, start, cost / sum, cost);
        start += cost / sum;
    }
    layout.m_graph.total = sum;
    return std::move(layout.m_graph);
}

std::vector<InspectorProfileFrame> InspectorProfileGraph::displayFrames(double viewportWidth,
                                                                        double minimumWidth) const
{
    if (!(viewportWidth > 0) || !std::isfinite(viewportWidth) || !(minimumWidth > 0) ||
        !std::isfinite(minimumWidth)) {
        return {};
    }
    std::vector<InspectorProfileFrame> shown;
    std::copy_if(
        frames.begin(), frames.end(), std::back_inserter(shown),
        [&](const InspectorProfileFrame &frame) { return viewportWidth * frame.width >= minimumWidth; });
    return shown;
}

} // namespace kiv
