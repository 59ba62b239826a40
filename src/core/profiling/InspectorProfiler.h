#pragma once

#include <QString>

#include "core/profiling/InspectorProfile.h"

namespace kiv {

/// Reading profiler captures in the Callgrind/Cachegrind text format.
namespace InspectorProfiler {

/// The largest capture text parsed, in bytes of UTF-8.
inline constexpr qsizetype largestText = 32'000'000;

/// The profile of one whole capture text: functions with self and inclusive costs, call edges
/// merged per call site, and per-line costs, in a stable order. Every count and name in the text is
/// bounded; a malformed or oversized capture is refused with one KIVError sentence, never returned
/// in part. Any thread.
InspectorProfile parse(const QString &text);

} // namespace InspectorProfiler

} // namespace kiv
