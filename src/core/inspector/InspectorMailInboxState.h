#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/inspector/InspectorMailRecords.h"

namespace kiv {

/// The message list of the captured-mail page for one mail source. Pages arrive asynchronously;
/// one requested under an older load or for another source never replaces what a newer load
/// produced, and a change of source never shows the old source's messages. Main thread.
class InspectorMailInboxState
{
public:
    InspectorMailInboxState() = default;

    const std::optional<QUuid> &sourceID() const { return m_sourceID; }
    /// The token of the current load: read it before requesting a page, hand it back with it.
    const QUuid &revision() const { return m_revision; }
    const std::vector<InspectorMailSummary> &messages() const { return m_messages; }
    std::int64_t total() const { return m_total; }
    /// The `id` of the selected message; the page sets it freely.
    std::optional<QString> selection;

    /// Starts a new load; a different source empties the list at once.
    void begin(const std::optional<QUuid> &sourceID);
    /// Takes over a page requested under `revision`; false (nothing changed) for an older load or
    /// while no source is set.
    bool apply(const InspectorMailPage &page, const QUuid &revision);
    /// Marks the first listed message with that id as read.
    void markRead(const QString &id);

private:
    std::optional<QUuid> m_sourceID;
    QUuid m_revision = QUuid::createUuid();
    std::vector<InspectorMailSummary> m_messages;
    std::int64_t m_total = 0;
};

} // namespace kiv
