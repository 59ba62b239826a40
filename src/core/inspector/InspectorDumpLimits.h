#pragma once

#include <QByteArrayView>

namespace kiv {

struct InspectorEventPayload;

/// The acceptance check of an event and the allocation-free bound of a JSON document, run on
/// every request body and every saved file before anything is decoded or kept.
namespace InspectorDumpLimits {

/// Throws KIVError "The captured event is invalid." for an unknown kind, an overlong project or
/// file, or a negative line, and the snapshot's own failure when its snapshot is beyond the limits.
void validate(const InspectorEventPayload &payload);

/// One pass over `bytes` that counts nesting and values without decoding: false when the depth
/// goes below 0 or above `maximumDepth`, more than 12,000 values appear, or the document ends
/// inside a string or an open bracket. It checks bounds, not grammar.
bool validJSON(QByteArrayView bytes, int maximumDepth);

} // namespace InspectorDumpLimits

} // namespace kiv
