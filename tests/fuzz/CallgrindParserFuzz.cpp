// Feeds arbitrary text to the Callgrind/Cachegrind parser. It must either refuse with one of its
// sentences or return a profile that keeps its own promises: one cost per metric everywhere, and
// every call and line naming a function of the profile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <QByteArray>
#include <QString>

#include "core/foundation/KIVError.h"
#include "core/profiling/InspectorProfileGraph.h"
#include "core/profiling/InspectorProfiler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    kiv::InspectorProfile profile;
    try {
        profile = kiv::InspectorProfiler::parse(text);
    } catch (const kiv::KIVError &) {
        return 0;
    }
    const std::size_t metrics = profile.metrics.size();
    std::set<QString> functions;
    for (const kiv::InspectorProfileFunction &function : profile.functions) {
        if (function.selfCosts.size() != metrics || function.totalCosts.size() != metrics ||
            !functions.insert(function.id()).second) {
            std::abort();
        }
    }
    for (const kiv::InspectorProfileCall &call : profile.calls) {
        if (call.costs.size() != metrics || !functions.contains(call.callerID) ||
            !functions.contains(call.calleeID)) {
            std::abort();
        }
    }
    for (const kiv::InspectorProfileLine &line : profile.lines) {
        if (line.totalCosts.size() != metrics || !functions.contains(line.functionID)) {
            std::abort();
        }
    }
    const kiv::InspectorProfileGraph graph =
        kiv::InspectorProfileGraph::build(profile, 0, std::nullopt, 5'000, 96);
    if (graph.frames.size() > 5'000) {
        std::abort();
    }
    return 0;
}
