#pragma once

#include <cstdint>

#include <QString>
#include <QUuid>
#include <nlohmann/json_fwd.hpp>

#include "core/foundation/StoredDate.h"
#include "core/inspector/InspectorEventPayload.h"

namespace kiv {

/// One received event. Its text and its weight in the retention limits are computed whenever
/// the event is made or read, so a saved event weighs what it weighed when it arrived.
class InspectorEvent
{
public:
    InspectorEvent(InspectorEventPayload payload, QUuid id, StoredDate receivedAt);

    const QUuid &id() const { return m_id; }
    const StoredDate &receivedAt() const { return m_receivedAt; }
    const InspectorEventPayload &payload() const { return m_payload; }
    const QString &formattedValue() const { return m_formattedValue; }
    std::int64_t retainedByteCount() const { return m_retainedByteCount; }

    /// The kind with each word capitalised ("dump" gives "Dump").
    QString kind() const;
    /// The first 140 characters of the value's text on one line.
    QString title() const;

    friend bool operator==(const InspectorEvent &first, const InspectorEvent &second)
    {
        return first.m_id == second.m_id && first.m_receivedAt == second.m_receivedAt &&
               first.m_payload == second.m_payload;
    }

private:
    InspectorEventPayload m_payload;
    QUuid m_id;
    StoredDate m_receivedAt;
    QString m_formattedValue;
    std::int64_t m_retainedByteCount = 0;
};

/// `id` (upper-case UUID text), `receivedAt` (seconds since 2001) and `payload`.
void to_json(nlohmann::json &json, const InspectorEvent &event);
/// The same, keeping the order of the value's keys as PHP sent them.
void to_json(nlohmann::ordered_json &json, const InspectorEvent &event);
/// Reads the three required keys; throws on a missing key or a wrong type.
InspectorEvent inspectorEventFromJson(const nlohmann::json &json);
InspectorEvent inspectorEventFromJson(const nlohmann::ordered_json &json);

} // namespace kiv
